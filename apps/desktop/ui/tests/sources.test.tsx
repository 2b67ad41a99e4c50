import { QueryClient, QueryClientProvider } from '@tanstack/react-query';
import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { createMemoryRouter, RouterProvider } from 'react-router';

import type { SourceAuthorizationState, SourceSummary } from '../src/lib/sources';
import { landingSource, readyText, stateBadge, summarize, toneFor } from '../src/screens/sources/rules';
import { SourcesPage } from '../src/screens/sources/SourcesPage';
import { installBridge, removeBridge } from './bridge';

afterEach(() => {
  cleanup();
  removeBridge();
  localStorage.clear();
  sessionStorage.clear();
});

const summary = (sourceType: 'TELEGRAM' | 'DISCORD', state: string, changes: Partial<SourceSummary> = {}): SourceSummary => ({
  sourceType,
  label: sourceType === 'TELEGRAM' ? 'Telegram' : 'Discord',
  runtime: { sourceType, enabled: true, initialized: true, transportReady: true, receiveLoopRunning: true, diagnostic: null },
  authorization: { state } as SourceAuthorizationState,
  accountHint: null,
  displayName: null,
  monitoredChannelCount: 0,
  advisory: null,
  authMode: sourceType === 'DISCORD' ? 'BOT' : null,
  ...changes,
});

const disabled = (source: SourceSummary): SourceSummary => ({ ...source, runtime: { ...source.runtime, enabled: false } });
// Signed in, its connection down: a Discord gateway that dropped and is being retried.
const cutOff = (source: SourceSummary): SourceSummary => ({
  ...source,
  runtime: { ...source.runtime, transportReady: false, diagnostic: 'connection refused' },
});

describe('source rules', () => {
  it.each<[string, SourceSummary, string]>([
    ['disabled wins over ready', disabled(summary('TELEGRAM', 'READY', { monitoredChannelCount: 3 })), 'disabled neutral'],
    ['ready with one channel', summary('TELEGRAM', 'READY', { monitoredChannelCount: 1 }), '1 channel good'],
    ['ready with several', summary('TELEGRAM', 'READY', { monitoredChannelCount: 4 }), '4 channels good'],
    ['ready without channels produces nothing', summary('TELEGRAM', 'READY'), '0 channels warn'],
    ['failed', summary('DISCORD', 'FAILED'), 'failed bad'],
    ['waiting for a token', summary('DISCORD', 'WAITING_FOR_TOKEN'), 'not connected neutral'],
    ['signed in with its connection down', cutOff(summary('DISCORD', 'READY', { monitoredChannelCount: 2 })), 'connection lost warn'],
  ])('tab badge: %s', (_name, source, shown) => {
    expect(`${summarize(source)} ${toneFor(source)}`).toBe(shown);
  });

  const telegram = summary('TELEGRAM', 'WAITING_FOR_PHONE_NUMBER');
  const discordReady = summary('DISCORD', 'READY');
  it.each<[string, SourceSummary[], string | null, string | null]>([
    ['the parameter in upper case', [telegram, discordReady], 'DISCORD', 'DISCORD'],
    ['the parameter in lower case', [telegram, summary('DISCORD', 'WAITING_FOR_TOKEN')], 'discord', 'DISCORD'],
    ['the parameter wins over a ready source', [telegram, discordReady], 'telegram', 'TELEGRAM'],
    ['an unknown parameter falls to the first ready source', [telegram, discordReady], 'slack', 'DISCORD'],
    ['no parameter and none ready: the first', [telegram, summary('DISCORD', 'FAILED')], null, 'TELEGRAM'],
    ['an empty list', [], 'telegram', null],
  ])('landing tab: %s', (_name, list, parameter, landing) => {
    expect(landingSource(list, parameter)).toBe(landing);
  });

  it.each([
    ['WAITING_FOR_PHONE_NUMBER', 'waiting for phone number neutral'],
    ['READY', 'ready good'],
    ['FAILED', 'failed bad'],
    ['UNINITIALIZED', 'uninitialized neutral'],
    ['CLOSED', 'closed neutral'],
  ])('state badge of %s', (state, shown) => {
    const badge = stateBadge({ state } as SourceAuthorizationState);
    expect(`${badge.label} ${badge.tone}`).toBe(shown);
  });

  it.each<[Partial<SourceSummary>, string]>([
    [{}, 'Telegram is connected. This session is restored automatically after a restart.'],
    [{ displayName: 'Ann' }, 'Telegram is connected as Ann. This session is restored automatically after a restart.'],
    [{ displayName: 'Ann', accountHint: '+44…12' }, 'Telegram is connected as Ann (+44…12). This session is restored automatically after a restart.'],
    [{ accountHint: '+44…12' }, 'Telegram is connected (+44…12). This session is restored automatically after a restart.'],
  ])('ready text %#', (changes, text) => {
    expect(readyText(summary('TELEGRAM', 'READY', changes))).toBe(text);
  });

  it('a signed-in source with its connection down does not read as connected', () => {
    expect(readyText(cutOff(summary('DISCORD', 'READY', { displayName: 'signalbot' })))).toBe(
      'Discord is signed in as signalbot, but its connection is down. Tessarine keeps reconnecting; nothing from its channels is copied meanwhile.',
    );
  });
});

// A scripted agent: the list answers from `current`, a step may change it or fail.
function renderSources(initial: SourceSummary[], step: (input: { kind: string; value?: string }) => SourceSummary[] | string, path = '/sources') {
  let current = initial;
  const bridge = installBridge((command, args) => {
    if (command === 'list_sources') return Promise.resolve(current);
    if (command === 'submit_source_authorization' || command === 'logout_source') {
      const request = (args as { request: { input?: { kind: string; value?: string } } }).request;
      const outcome = step(request.input ?? { kind: 'LOGOUT' });
      if (typeof outcome === 'string') return Promise.reject(outcome);
      current = outcome;
      return Promise.resolve({ state: 'CONNECTING' });
    }
    return Promise.reject(`no window command is named ${command}`);
  });
  const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  const router = createMemoryRouter([{ path: '/sources', element: <SourcesPage /> }], { initialEntries: [path] });
  render(
    <QueryClientProvider client={client}>
      <RouterProvider router={router} />
    </QueryClientProvider>,
  );
  return { bridge, client, router };
}

describe('sources screen', () => {
  it('walks the phone, code and password steps; a wrong code keeps the field and shows the agent text', async () => {
    const discord = summary('DISCORD', 'WAITING_FOR_TOKEN');
    const { bridge, client, router } = renderSources([summary('TELEGRAM', 'WAITING_FOR_PHONE_NUMBER'), discord], (input) => {
      if (input.kind === 'PHONE_NUMBER') return [summary('TELEGRAM', 'WAITING_FOR_CODE'), discord];
      if (input.kind === 'CODE' && input.value !== '12345') return 'the code is not valid';
      if (input.kind === 'CODE') return [summary('TELEGRAM', 'WAITING_FOR_PASSWORD'), discord];
      return [summary('TELEGRAM', 'READY', { displayName: 'Ann', monitoredChannelCount: 1 }), discord];
    });
    const phone = (await screen.findByLabelText('Phone number')) as HTMLInputElement;
    // The landing choice writes nothing into the address.
    expect(router.state.location.search).toBe('');
    fireEvent.change(phone, { target: { value: '+4470000000' } });
    fireEvent.click(screen.getByRole('button', { name: 'Send code' }));
    const code = (await screen.findByLabelText('Telegram code')) as HTMLInputElement;
    fireEvent.change(code, { target: { value: '99999' } });
    fireEvent.click(screen.getByRole('button', { name: 'Verify code' }));
    expect((await screen.findByRole('alert')).textContent).toBe('!the code is not valid');
    expect(code.value).toBe('99999');
    fireEvent.change(code, { target: { value: '12345' } });
    fireEvent.click(screen.getByRole('button', { name: 'Verify code' }));
    const password = (await screen.findByLabelText('Two-step verification password')) as HTMLInputElement;
    expect(password.type).toBe('password');
    fireEvent.change(password, { target: { value: 'hunter2' } });
    fireEvent.click(screen.getByRole('button', { name: 'Verify password' }));
    await screen.findByText('Telegram is connected as Ann. This session is restored automatically after a restart.');
    expect(screen.getByRole('tab', { name: /Telegram/ }).textContent).toBe('Telegram1 channel');

    const inputs = bridge.calls
      .filter((call) => call.command === 'submit_source_authorization')
      .map((call) => (call.args[0] as { request: { sourceType: string; input: unknown } }).request);
    expect(inputs).toEqual([
      { sourceType: 'TELEGRAM', input: { kind: 'PHONE_NUMBER', value: '+4470000000' } },
      { sourceType: 'TELEGRAM', input: { kind: 'CODE', value: '99999' } },
      { sourceType: 'TELEGRAM', input: { kind: 'CODE', value: '12345' } },
      { sourceType: 'TELEGRAM', input: { kind: 'PASSWORD', value: 'hunter2' } },
    ]);
    // No secret stays behind in the cache, the storage or the address.
    const kept = JSON.stringify([client.getMutationCache().getAll().map((m) => m.state), client.getQueryCache().getAll().map((q) => q.state.data)]);
    for (const secret of ['12345', '99999', 'hunter2']) {
      expect(kept).not.toContain(secret);
      expect(JSON.stringify({ ...localStorage })).not.toContain(secret);
      expect(router.state.location.pathname + router.state.location.search).not.toContain(secret);
    }
  });

  it('a tab click writes the source in lower case without a new history entry', async () => {
    const { router } = renderSources([summary('TELEGRAM', 'READY', { monitoredChannelCount: 1 }), summary('DISCORD', 'WAITING_FOR_TOKEN')], () => 'unused');
    await screen.findByText(/Telegram is connected/);
    fireEvent.click(screen.getByRole('tab', { name: /Discord/ }));
    await screen.findByLabelText('Discord token');
    expect(router.state.location.search).toBe('?source=discord');
    expect(router.state.historyAction).toBe('REPLACE');
  });

  it('gates a personal account token behind the acknowledgement; a bot token connects at once', async () => {
    const advisory = 'Personal account tokens break Discord terms.';
    renderSources([summary('TELEGRAM', 'WAITING_FOR_PHONE_NUMBER'), summary('DISCORD', 'WAITING_FOR_TOKEN', { advisory, authMode: 'USER' })], () => 'unused', '/sources?source=DISCORD');
    const token = (await screen.findByLabelText('Discord token')) as HTMLInputElement;
    expect(token.type).toBe('password');
    expect(token.placeholder).toBe('Paste the token');
    expect(screen.getByText('Account risk.').parentElement?.textContent).toBe(`Account risk. ${advisory}`);
    expect(screen.getByText('Where do I get my account token?')).toBeTruthy();
    const connect = screen.getByRole('button', { name: 'Connect' });
    expect(connect.hasAttribute('disabled')).toBe(true);
    fireEvent.click(screen.getByLabelText(/I understand this may get my Discord account terminated/));
    expect(connect.hasAttribute('disabled')).toBe(false);
    cleanup();

    renderSources([summary('DISCORD', 'WAITING_FOR_TOKEN')], () => 'unused');
    const botToken = (await screen.findByLabelText('Discord token')) as HTMLInputElement;
    expect(botToken.placeholder).toBe('Paste the bot token');
    expect(screen.queryByText('Account risk.')).toBeNull();
    expect(screen.getByText('Where do I get a bot token?')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Connect' }).hasAttribute('disabled')).toBe(false);
  });

  it('a disabled source shows how to enable it and no sign-in form, but still its QR code', async () => {
    renderSources([disabled(summary('TELEGRAM', 'WAITING_FOR_PHONE_NUMBER')), disabled({ ...summary('DISCORD', 'WAITING_FOR_QR_CONFIRMATION'), authorization: { state: 'WAITING_FOR_QR_CONFIRMATION', link: 'tg://login?token=abc', expiresAt: null } })], () => 'unused');
    await screen.findByText('Telegram is disabled.');
    expect(screen.getByText('Telegram is disabled.').parentElement?.textContent).toBe(
      'Telegram is disabled. Set TELEGRAM_ENABLED=true, TELEGRAM_API_ID and TELEGRAM_API_HASH, and restart the desktop application.',
    );
    expect(screen.queryByLabelText('Phone number')).toBeNull();
    expect(screen.getAllByText('disabled')).toHaveLength(2);
    fireEvent.click(screen.getByRole('tab', { name: /Discord/ }));
    const code = await waitFor(() => document.querySelector('.qr-frame svg') as SVGSVGElement);
    expect([code.getAttribute('width'), code.getAttribute('height')]).toEqual(['220', '220']);
    expect(screen.queryByText('tg://login?token=abc')).toBeNull();
  });

  it('shows a failed state message and a diagnostic as text only', async () => {
    const hostile = '<b onmouseover=alert(1)>boom</b>';
    renderSources([{ ...summary('TELEGRAM', 'FAILED'), authorization: { state: 'FAILED', code: 'X', message: hostile }, runtime: { ...summary('TELEGRAM', 'FAILED').runtime, diagnostic: 'TDLib could not open its database' } }], () => 'unused');
    await screen.findByText(hostile);
    expect(screen.getByText('TDLib could not open its database')).toBeTruthy();
    expect(document.querySelector('b[onmouseover]')).toBeNull();
    expect(screen.queryByRole('textbox')).toBeNull();
  });
});

describe('QR login', () => {
  it('is requested without a value while the phone field is empty, and redrawn when the agent renews its link', async () => {
    let link = 'tg://login?token=first';
    const qr = () => ({ ...summary('TELEGRAM', 'WAITING_FOR_QR_CONFIRMATION'), authorization: { state: 'WAITING_FOR_QR_CONFIRMATION' as const, link, expiresAt: null } });
    let current: SourceSummary[] = [summary('TELEGRAM', 'WAITING_FOR_PHONE_NUMBER')];
    const bridge = installBridge((command) => {
      if (command === 'list_sources') return Promise.resolve(current);
      current = [qr()];
      return Promise.resolve({ state: 'WAITING_FOR_QR_CONFIRMATION' });
    });
    const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
    render(
      <QueryClientProvider client={client}>
        <RouterProvider router={createMemoryRouter([{ path: '/sources', element: <SourcesPage /> }], { initialEntries: ['/sources'] })} />
      </QueryClientProvider>,
    );
    fireEvent.click(await screen.findByRole('button', { name: 'Use QR login' }));
    const drawn = () => document.querySelector('.qr-frame svg path:last-of-type')?.getAttribute('d');
    await waitFor(() => expect(drawn()).toBeTruthy());
    const first = drawn();
    expect(bridge.calls.find((call) => call.command === 'submit_source_authorization')?.args[0]).toEqual({
      request: { sourceType: 'TELEGRAM', input: { kind: 'QR_CODE' } },
    });
    link = 'tg://login?token=second-and-longer';
    current = [qr()];
    await client.invalidateQueries({ queryKey: ['sources'] });
    await waitFor(() => expect(drawn()).not.toBe(first));
  });
});
