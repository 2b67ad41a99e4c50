import { act, cleanup, fireEvent, screen, waitFor } from '@testing-library/react';

import { queryKeys } from '../src/lib/keys';
import type { RoutingDestinationSummary, RoutingSettings, RoutingTerminalSummary } from '../src/lib/routing';
import { RoutingPage } from '../src/screens/routing/RoutingPage';
import {
  addableTerminals, addLabel, blankMapping, describe as describeRow, destinationFor, effectiveVolume, formFrom, lots,
  problemWith, removeLabel, type RoutingForm,
} from '../src/screens/routing/rules';
import { removeBridge } from './bridge';
import { renderScreen, requestsOf } from './screen';

afterEach(() => {
  cleanup();
  removeBridge();
});

const terminal = (id: string, changes: Partial<RoutingTerminalSummary> = {}): RoutingTerminalSummary => ({
  id, platformName: 'MetaTrader 5', displayName: `Terminal ${id}`, accountLogin: '5001', broker: 'Demo Broker', connected: true, ...changes,
});

const destination = (id: string, changes: Partial<RoutingDestinationSummary> = {}): RoutingDestinationSummary => ({
  destinationId: id, destinationType: 'TERMINAL', platformName: 'MetaTrader 5', label: `Account ${id}`, terminalId: null,
  accountLogin: '', broker: '', connected: false, enabled: true, volumeMultiplier: 1, fixedVolume: null, effectiveVolume: 0.01,
  ...changes,
});

function settings(changes: Partial<RoutingSettings> = {}): RoutingSettings {
  return {
    enabled: false, terminalId: null, destinations: [], sizingMode: 'FIXED_VOLUME', fixedVolume: 0.01, maxSignalAgeSeconds: 30,
    mappings: [], terminals: [], enableConfirmation: 'ZSTFZU GDDYA NJEOELF', requireStopLoss: true, partialCloseFraction: 0.5,
    ...changes,
  };
}

describe('formFrom', () => {
  it('enters every destination by its id alone, also one without a terminal, and clears the confirmation', () => {
    const answer = settings({
      enabled: true,
      terminalId: 't-legacy',
      destinations: [destination('d-1', { terminalId: 't-1', enabled: false, volumeMultiplier: 2 }), destination('d-2', { fixedVolume: 0.5 })],
      mappings: [{ providerSymbol: 'XAUUSD', brokerSymbol: 'XAUUSD.a', volumeMin: 0.01, volumeMax: 50, volumeStep: 0.01 }],
    });
    const form = formFrom(answer);
    expect(form).toEqual({
      enabled: true, terminalId: 't-legacy', fixedVolume: 0.01, maxSignalAgeSeconds: 30, requireStopLoss: true, partialCloseFraction: 0.5,
      mappings: answer.mappings, confirmation: null,
      destinations: [
        { destinationId: 'd-1', terminalId: null, enabled: false, volumeMultiplier: 2, fixedVolume: null },
        { destinationId: 'd-2', terminalId: null, enabled: true, volumeMultiplier: 1, fixedVolume: 0.5 },
      ],
    });
    form.mappings[0].brokerSymbol = 'changed';
    expect(answer.mappings[0].brokerSymbol).toBe('XAUUSD.a');
  });
});

describe('describe', () => {
  const answer = settings({
    destinations: [
      destination('d-1', { terminalId: 't-1', label: '', platformName: 'MetaTrader 5', accountLogin: '', broker: '', connected: false }),
      destination('d-2', { label: 'Main account', accountLogin: '777', broker: 'Own Broker', connected: true }),
    ],
    terminals: [terminal('t-1', { displayName: 'Desk terminal', accountLogin: '5001', broker: 'Demo Broker', connected: true }), terminal('t-2')],
  });
  it.each<[string, RoutingForm['destinations'][number], string, string, boolean]>([
    ['saved row falls back to its terminal', { destinationId: 'd-1', terminalId: null, enabled: true, volumeMultiplier: 1, fixedVolume: null }, 'Desk terminal', 'MetaTrader 5 · 5001 · Demo Broker', false],
    ['saved row with its own label', { destinationId: 'd-2', terminalId: null, enabled: true, volumeMultiplier: 1, fixedVolume: null }, 'Main account', 'MetaTrader 5 · 777 · Own Broker', true],
    ['new row of a known terminal', destinationFor(terminal('t-2')), 'Terminal t-2', '5001 · Demo Broker', true],
    ['new row of an unknown terminal', { destinationId: null, terminalId: 't-9', enabled: true, volumeMultiplier: 1, fixedVolume: null }, 't-9', '', false],
    ['row naming nothing', { destinationId: null, terminalId: null, enabled: true, volumeMultiplier: 1, fixedVolume: null }, 'Destination', '', false],
  ])('%s', (_name, row, label, detail, connected) => {
    expect(describeRow(row, answer)).toEqual({ label, detail, connected });
  });

  it('offers only terminals that no row names, directly or through its saved destination', () => {
    const form = formFrom(answer);
    expect(addableTerminals(form, answer).map((entry) => entry.id)).toEqual(['t-2']);
    form.destinations.push(destinationFor(terminal('t-2')));
    expect(addableTerminals(form, answer)).toEqual([]);
  });

  it.each<[Partial<RoutingTerminalSummary>, string]>([
    [{}, 'Add Terminal t — MetaTrader 5 · 5001'],
    [{ accountLogin: '' }, 'Add Terminal t — MetaTrader 5 · '],
    [{ accountLogin: '', connected: false }, 'Add Terminal t — MetaTrader 5 ·  (offline)'],
  ])('add button of %o', (changes, label) => {
    expect(addLabel(terminal('t', changes))).toBe(label);
  });
});

describe('volumes', () => {
  it.each<[number, string]>([
    [0.1 * 3, '0.3'],
    [1, '1'],
    [0.005, '0.005'],
    [0.0004, '0'],
    [2.5, '2.5'],
    [12.3456, '12.346'],
  ])('lots of %d', (value, text) => {
    expect(lots(value)).toBe(text);
  });

  it('an override wins over the multiplier', () => {
    const row = { destinationId: null, terminalId: 't', enabled: true, volumeMultiplier: 3, fixedVolume: null };
    expect(lots(effectiveVolume(row, 0.1))).toBe('0.3');
    expect(effectiveVolume({ ...row, fixedVolume: 2 }, 0.1)).toBe(2);
  });
});

describe('problemWith', () => {
  const row = (changes: Partial<RoutingForm['destinations'][number]> = {}) => ({
    destinationId: 'd', terminalId: null, enabled: true, volumeMultiplier: 1, fixedVolume: null as number | null, ...changes,
  });
  const form = (changes: Partial<RoutingForm>): RoutingForm => ({ ...formFrom(settings()), mappings: [blankMapping()], ...changes });
  it.each<[string, Partial<RoutingForm>, string | null]>([
    ['routing off with nothing set', { destinations: [], mappings: [] }, null],
    ['on with every destination off', { enabled: true, destinations: [row({ enabled: false })] }, 'Enable at least one destination before enabling routing.'],
    ['multiplier 0 on an enabled row', { destinations: [row({ volumeMultiplier: 0 })] }, 'Every enabled destination needs a volume multiplier above 0 and no higher than 100.'],
    ['multiplier above 100', { destinations: [row({ volumeMultiplier: 100.5 })] }, 'Every enabled destination needs a volume multiplier above 0 and no higher than 100.'],
    ['multiplier that is not a number', { destinations: [row({ volumeMultiplier: Number.NaN })] }, 'Every enabled destination needs a volume multiplier above 0 and no higher than 100.'],
    ['multiplier 0 on a disabled row', { destinations: [row({ enabled: false, volumeMultiplier: 0 })] }, null],
    ['override 0', { destinations: [row({ fixedVolume: 0 })] }, 'A destination volume override must be above 0 and no higher than 1000 lots.'],
    ['override above 1000', { destinations: [row({ fixedVolume: 1001 })] }, 'A destination volume override must be above 0 and no higher than 1000 lots.'],
    ['override of 1000', { destinations: [row({ fixedVolume: 1000 })] }, null],
    ['on without a mapping', { enabled: true, destinations: [row()], mappings: [] }, 'Add at least one symbol mapping before enabling routing.'],
    ['on with a destination and a mapping', { enabled: true, destinations: [row()] }, null],
  ])('%s', (_name, changes, text) => {
    expect(problemWith(form(changes))).toBe(text);
  });

  it.each([
    [{ ...blankMapping() }, 'Remove mapping'],
    [{ ...blankMapping(), providerSymbol: 'XAUUSD' }, 'Remove XAUUSD'],
  ])('remove button of a mapping', (mapping, label) => {
    expect(removeLabel(mapping)).toBe(label);
  });
});

describe('RoutingPage', () => {
  const ready = () =>
    settings({
      destinations: [destination('d-1', { terminalId: 't-1', connected: true })],
      terminals: [terminal('t-1'), terminal('t-2', { connected: false, accountLogin: '' })],
      mappings: [{ providerSymbol: 'XAUUSD', brokerSymbol: 'XAUUSD.a', volumeMin: 0.01, volumeMax: 100, volumeStep: 0.01 }],
    });

  it('sends the typed confirmation unchanged, keeps it after a refusal and rebuilds the form from a saved answer', async () => {
    let stored = ready();
    let refuse = true;
    const { bridge, client } = renderScreen(<RoutingPage />, {
      get_routing_settings: () => stored,
      set_routing_settings: (request) => {
        if (refuse) throw 'type ZSTFZU GDDYA NJEOELF to enable routing';
        const sent = request as RoutingForm;
        stored = { ...stored, enabled: sent.enabled, destinations: [...stored.destinations, destination('d-2', { terminalId: 't-2' })] };
        return stored;
      },
    });
    const toggle = await screen.findByRole('checkbox', { name: 'Enabled' });
    fireEvent.click(toggle);
    const field = (await screen.findByText('ZSTFZU GDDYA NJEOELF')).closest('label')!.querySelector('input')!;
    fireEvent.change(field, { target: { value: 'zstfzu gddya njeoelf' } });
    fireEvent.click(screen.getByRole('button', { name: /Add Terminal t-2/ }));
    expect(screen.getByRole('button', { name: 'Remove Terminal t-2' })).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Save routing settings' }));
    expect(await screen.findByText('type ZSTFZU GDDYA NJEOELF to enable routing')).toBeTruthy();
    expect(field.value).toBe('zstfzu gddya njeoelf');
    const [sent] = requestsOf(bridge, 'set_routing_settings') as RoutingForm[];
    expect(sent.confirmation).toBe('zstfzu gddya njeoelf');
    expect(sent.destinations).toEqual([
      { destinationId: 'd-1', terminalId: null, enabled: true, volumeMultiplier: 1, fixedVolume: null },
      { destinationId: null, terminalId: 't-2', enabled: true, volumeMultiplier: 1, fixedVolume: null },
    ]);

    refuse = false;
    fireEvent.change(field, { target: { value: 'ZSTFZU GDDYA NJEOELF' } });
    fireEvent.click(screen.getByRole('button', { name: 'Save routing settings' }));
    expect(await screen.findByText('Routing enabled')).toBeTruthy();
    expect(client.getQueryData<RoutingSettings>(queryKeys.routingSettings)?.enabled).toBe(true);
    expect(screen.queryByText('ZSTFZU GDDYA NJEOELF')).toBeNull();
    expect(screen.queryByRole('button', { name: 'Remove Terminal t-2' })).toBeNull();
  });

  it('holds every switch while a save is under way, so its answer cannot flip one back unseen', async () => {
    let stored = { ...ready(), enabled: true };
    let answerSave: () => void = () => {};
    renderScreen(<RoutingPage />, {
      get_routing_settings: () => stored,
      set_routing_settings: (request) =>
        new Promise<RoutingSettings>((resolve) => {
          stored = { ...stored, fixedVolume: (request as RoutingForm).fixedVolume };
          answerSave = () => resolve(stored);
        }),
    });
    const gate = await screen.findByRole('checkbox', { name: 'Enabled' });
    const account = screen.getByRole('checkbox', { name: 'Copy signals to Account d-1' });
    fireEvent.change(screen.getByLabelText(/Base fixed volume/), { target: { value: '0.02' } });
    fireEvent.click(screen.getByRole('button', { name: 'Save routing settings' }));
    expect(await screen.findByRole('button', { name: 'Saving…' })).toBeTruthy();
    // The agent is slow; the trader tries to switch routing and the account off meanwhile.
    expect(gate.matches(':disabled')).toBe(true);
    expect(account.matches(':disabled')).toBe(true);
    fireEvent.click(gate);
    fireEvent.click(account);
    await act(async () => answerSave());
    await screen.findByRole('button', { name: 'Save routing settings' });
    expect(gate.matches(':disabled')).toBe(false);
    // What is ticked is what the agent holds; the switch can now be turned off for real.
    expect(gate).toHaveProperty('checked', true);
    fireEvent.click(gate);
    expect(gate).toHaveProperty('checked', false);
  });

  it('unticking and ticking again empties the confirmation field', async () => {
    renderScreen(<RoutingPage />, { get_routing_settings: () => ready() });
    const toggle = await screen.findByRole('checkbox', { name: 'Enabled' });
    fireEvent.click(toggle);
    const input = () => screen.getByText('ZSTFZU GDDYA NJEOELF').closest('label')!.querySelector('input')!;
    fireEvent.change(input(), { target: { value: 'typed' } });
    fireEvent.click(toggle);
    expect(screen.queryByText('ZSTFZU GDDYA NJEOELF')).toBeNull();
    fireEvent.click(toggle);
    expect(input().value).toBe('');
  });

  it('follows new answers until edited, then offers to reload when the agent changed', async () => {
    let stored = ready();
    const { client } = renderScreen(<RoutingPage />, { get_routing_settings: () => stored });
    await screen.findByDisplayValue('XAUUSD.a');
    stored = { ...stored, mappings: [{ ...stored.mappings[0], brokerSymbol: 'XAUUSD.pro' }] };
    await act(() => client.refetchQueries({ queryKey: queryKeys.routingSettings }));
    expect(await screen.findByDisplayValue('XAUUSD.pro')).toBeTruthy();

    fireEvent.change(screen.getByDisplayValue('XAUUSD.pro'), { target: { value: 'GOLD' } });
    stored = { ...stored, terminals: stored.terminals.map((entry) => ({ ...entry, connected: true })) };
    await act(() => client.refetchQueries({ queryKey: queryKeys.routingSettings }));
    expect(screen.queryByText('Routing settings changed in the agent while you were editing.')).toBeNull();
    expect(screen.getByDisplayValue('GOLD')).toBeTruthy();

    stored = { ...stored, mappings: [...stored.mappings, { providerSymbol: 'EURUSD', brokerSymbol: 'EURUSD.x', volumeMin: 0.01, volumeMax: 10, volumeStep: 0.01 }] };
    await act(() => client.refetchQueries({ queryKey: queryKeys.routingSettings }));
    expect(await screen.findByText('Routing settings changed in the agent while you were editing.')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Reload settings' }));
    await waitFor(() => expect(screen.queryByDisplayValue('GOLD')).toBeNull());
    expect(screen.getByDisplayValue('EURUSD.x')).toBeTruthy();
  });

  it('shows the will-trade volume from the form, an override and the inherited placeholder', async () => {
    renderScreen(<RoutingPage />, { get_routing_settings: () => ({ ...ready(), fixedVolume: 0.1, destinations: [destination('d-1', { volumeMultiplier: 3 })] }) });
    expect(await screen.findByText('0.3 lots')).toBeTruthy();
    const override = screen.getByPlaceholderText('0.3 inherited');
    fireEvent.change(override, { target: { value: '2' } });
    expect(screen.getByText('2 lots')).toBeTruthy();
    fireEvent.change(override, { target: { value: '' } });
    expect(screen.getByText('0.3 lots')).toBeTruthy();
  });
});
