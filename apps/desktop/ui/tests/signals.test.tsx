import { cleanup, fireEvent, screen, waitFor, within } from '@testing-library/react';

import { filterInbox, cardValues, destinationLines, destinationsText, duplicatesLine, executionTone, rejectionLine, routingOptions, routingTone, statusTone } from '../src/screens/signals/rules';
import { SignalInboxPage } from '../src/screens/signals/SignalInboxPage';
import type { SignalInboxItem } from '../src/lib/signals';
import { removeBridge } from './bridge';
import { renderScreen, requestsOf } from './screen';

afterEach(() => {
  cleanup();
  removeBridge();
  vi.restoreAllMocks();
});

function item(changes: Partial<SignalInboxItem>): SignalInboxItem {
  return {
    id: 'm-1', channelTitle: 'Gold Room', status: 'PARSED', text: 'BUY XAUUSD now', rejectionReason: null, duplicateCount: 0,
    intent: 'ENTRY', manageSummary: null, orderType: 'MARKET', symbol: 'XAUUSD', side: 'BUY', entryPrice: 2350.5,
    stopLoss: 2340, takeProfit: 2370, receivedAt: '2026-12-14T10:00:00Z', routingStatus: null, routingReason: null,
    routingReasonNeedsAction: false, routingExplanation: null, routedCommandId: null, executionStatus: null, routedDestinations: 0, totalDestinations: 0, destinations: [],
    ...changes,
  };
}

const inbox = [
  item({ id: 'a', channelTitle: 'Gold Room', text: 'Buy gold NOW', symbol: 'XAUUSD', side: 'BUY', routingStatus: 'QUEUED' }),
  item({ id: 'b', channelTitle: 'FX Desk', text: 'close half', intent: 'MANAGE', symbol: null, side: null, manageSummary: 'Close half of EURUSD', routingStatus: 'REVIEW_ONLY' }),
  item({ id: 'c', channelTitle: 'Chatter', status: 'IGNORED', text: 'good morning', intent: null, symbol: null, side: null, rejectionReason: 'no instrument' }),
  item({ id: 'd', channelTitle: 'FX Desk', status: 'REJECTED', text: 'sell eurusd', symbol: 'EURUSD', side: 'SELL', routingStatus: 'REJECTED' }),
];

describe('inbox filters', () => {
  it.each<[string, string, string, string, string[]]>([
    ['nothing set', '', 'ALL', 'ALL', ['a', 'b', 'c', 'd']],
    ['blanks only filter nothing', '   ', 'ALL', 'ALL', ['a', 'b', 'c', 'd']],
    ['part of a symbol', 'XAU', 'ALL', 'ALL', ['a']],
    ['a word of the text in another case', 'now', 'ALL', 'ALL', ['a']],
    ['the channel title', 'fx desk', 'ALL', 'ALL', ['b', 'd']],
    ['the side', 'sell', 'ALL', 'ALL', ['d']],
    ['the management summary', 'eurusd', 'ALL', 'ALL', ['b', 'd']],
    ['search and status together', 'eurusd', 'PARSED', 'ALL', ['b']],
    ['status alone', '', 'IGNORED', 'ALL', ['c']],
    ['routing alone', '', 'ALL', 'REVIEW_ONLY', ['b']],
    ['rejected routing only under all', '', 'ALL', 'REJECTED', ['d']],
    ['no match', 'btc', 'ALL', 'ALL', []],
  ])('%s', (_name, search, status, routing, ids) => {
    expect(filterInbox(inbox, { search, status, routing }).map((entry) => entry.id)).toEqual(ids);
  });

  it('offers no routing option for a rejected routing', () => {
    expect(routingOptions.map((option) => option.value)).not.toContain('REJECTED');
  });
});

describe('badge tones', () => {
  it.each<[(status: string) => string, string, string]>([
    [statusTone, 'PARSED', 'good'],
    [statusTone, 'REJECTED', 'bad'],
    [statusTone, 'IGNORED', 'neutral'],
    [statusTone, 'PROCESSING', 'neutral'],
    [routingTone, 'QUEUED', 'warn'],
    [routingTone, 'PARTIALLY_ROUTED', 'warn'],
    [routingTone, 'BLOCKED', 'bad'],
    [routingTone, 'REVIEW_ONLY', 'neutral'],
    [routingTone, 'REJECTED', 'neutral'],
    [executionTone, 'FILLED', 'good'],
    [executionTone, 'PARTIALLY_FILLED', 'good'],
    [executionTone, 'REJECTED', 'warn'],
    [executionTone, 'QUEUED_FOR_EA', 'warn'],
    [executionTone, 'UNKNOWN_RECONCILIATION_REQUIRED', 'bad'],
    [executionTone, 'EXPIRED', 'bad'],
  ])('%o of %s is %s', (tone, status, expected) => {
    expect(tone(status)).toBe(expected);
  });

  // A reason that sends the trader to the terminal marks the routing badge as a blocked signal's
  // is, whatever routing did with the rest.
  it.each<[string, boolean, string]>([
    ['QUEUED', true, 'bad'],
    ['PARTIALLY_ROUTED', true, 'bad'],
    ['QUEUED', false, 'warn'],
  ])('routing %s with a warning to act %s is %s', (status, needsAction, expected) => {
    expect(routingTone(status, needsAction)).toBe(expected);
  });
});

describe('card texts', () => {
  const shown = (entry: SignalInboxItem) => cardValues(entry).map((value) => `${value.label}=${value.value}`);

  it.each<[string, Partial<SignalInboxItem>, string[]]>([
    ['entry', {}, ['Side=BUY', 'Symbol=XAUUSD', 'Order=market', 'Entry=2350.5', 'Stop loss=2340', 'Take profit=2370']],
    ['entry without price and order type', { entryPrice: null, orderType: null }, ['Side=BUY', 'Symbol=XAUUSD', 'Order=market', 'Entry=—', 'Stop loss=2340', 'Take profit=2370']],
    ['pending order', { orderType: 'BUY_LIMIT', entryPrice: 0.1 + 0.2 }, ['Side=BUY', 'Symbol=XAUUSD', 'Order=buy limit', 'Entry=0.30000000000000004', 'Stop loss=2340', 'Take profit=2370']],
    ['instruction without summary or symbol', { intent: 'MANAGE', manageSummary: null, symbol: null }, ['Instruction=—', 'Applies to=the replied-to trade']],
    ['instruction naming its symbol', { intent: 'MANAGE', manageSummary: 'Close half', symbol: 'XAUUSD' }, ['Instruction=Close half', 'Applies to=XAUUSD']],
    ['ignored message', { status: 'IGNORED' }, []],
    ['rejected message', { status: 'REJECTED' }, []],
  ])('%s', (_name, changes, expected) => {
    expect(shown(item(changes))).toEqual(expected);
  });

  it.each<[Partial<SignalInboxItem>, string | null]>([
    [{ status: 'IGNORED', rejectionReason: 'no instrument' }, 'Not a trading instruction: no instrument'],
    [{ status: 'REJECTED', rejectionReason: 'stop loss missing' }, 'Rejected: stop loss missing'],
    [{ status: 'PARSED', rejectionReason: null }, null],
  ])('rejection line of %o', (changes, expected) => {
    expect(rejectionLine(item(changes))).toBe(expected);
  });

  it.each<[number, number, string | null]>([
    [1, 1, null],
    [2, 3, '2 of 3 destinations'],
    [0, 0, null],
  ])('%i of %i destinations', (routed, total, expected) => {
    expect(destinationsText({ routedDestinations: routed, totalDestinations: total })).toBe(expected);
  });

  it('names each destination of a fan-out with its own outcome, a refusal with its reason', () => {
    const outcome = (label: string, status: string, reason: string | null, executionStatus: string | null) => ({ label, status, reason, reasonNeedsAction: false, executionStatus });
    const fanOut = {
      totalDestinations: 4,
      destinations: [
        outcome('Account A', 'QUEUED', null, 'FILLED'),
        outcome('Account B', 'QUEUED', null, 'FAILED'),
        outcome('Account C', 'QUEUED', null, null),
        outcome('Account D', 'REJECTED', 'no broker symbol mapping for XAUUSD', null),
      ],
    };
    expect(destinationLines(fanOut)).toEqual([
      { text: 'Account A: filled', bad: false },
      { text: 'Account B: failed', bad: true },
      { text: 'Account C: queued', bad: false },
      { text: 'Account D: not sent — no broker symbol mapping for XAUUSD', bad: true },
    ]);
    expect(destinationLines({ totalDestinations: 2, destinations: [outcome('Account E', 'REJECTED', null, null)] })).toEqual([
      { text: 'Account E: not sent', bad: true },
    ]);
    // One destination: the routing line says it all.
    expect(destinationLines({ totalDestinations: 1, destinations: [outcome('Account A', 'QUEUED', null, 'FILLED')] })).toEqual([]);
  });

  const unknownEntry = "the entry's outcome is unknown, so nothing was closed: check the terminal and close the position there if it opened";
  // A partly routed instruction keeps, on the destination that took one trade's command, why another
  // trade there got nothing; a note the routing line already tells of every destination is not said
  // again, while one that only some destinations carry names them.
  it.each<[string, number, string | null, [string, string | null, string | null, boolean?][], { text: string; bad: boolean }[]]>([
    ['one destination that took one trade and refused another', 1, null,
      [['Account A', 'the trade is already being closed', 'QUEUED_FOR_EA']],
      [{ text: 'Account A: queued for ea — the trade is already being closed', bad: false }]],
    ['one destination whose note the routing line tells', 1, 'the close is sent once the entry fills',
      [['Account A', 'the close is sent once the entry fills', null]], []],
    ['one destination refused with the signal\'s own reason', 1, 'no broker symbol mapping for XAUUSD',
      [['Account A', 'no broker symbol mapping for XAUUSD', null]], []],
    ['a fan-out whose queued destination refused another trade', 2, null,
      [['Account A', 'the part to close is smaller than the lot step', 'FILLED'], ['Account B', null, 'QUEUED_FOR_EA']],
      [{ text: 'Account A: filled — the part to close is smaller than the lot step', bad: false }, { text: 'Account B: queued for ea', bad: false }]],
    ['a fan-out whose note the routing line tells', 2, 'the close is sent once the entry fills',
      [['Account A', 'the close is sent once the entry fills', null], ['Account B', 'the close is sent once the entry fills', null]],
      [{ text: 'Account A: queued', bad: false }, { text: 'Account B: queued', bad: false }]],
    ['a fan-out where the routing line tells one destination\'s warning', 2, unknownEntry,
      [['Account A', unknownEntry, 'FILLED', true], ['Account B', null, 'FILLED']],
      [{ text: `Account A: filled — ${unknownEntry}`, bad: true }, { text: 'Account B: filled', bad: false }]],
  ])('%s', (_, total, routingReason, queued, expected) => {
    const destinations = queued.map(([label, reason, executionStatus, reasonNeedsAction = false]) => ({ label, status: 'QUEUED', reason, reasonNeedsAction, executionStatus }));
    expect(destinationLines({ totalDestinations: total, routingReason, destinations })).toEqual(expected);
  });

  it.each<[number, string | null]>([
    [0, null],
    [1, 'Ignored 1 duplicate update.'],
    [2, 'Ignored 2 duplicate updates.'],
  ])('%i duplicates', (count, expected) => {
    expect(duplicatesLine(count)).toBe(expected);
  });
});

// The ids of the cards the page shows, in their order.
function shownIds(): string[] {
  return [...document.querySelectorAll<HTMLElement>('article.inbox-card')].filter((card) => !card.hidden).map((card) => card.dataset.messageId!);
}

describe('SignalInboxPage', () => {
  it('shows the empty state and no filter bar for an empty inbox', async () => {
    renderScreen(<SignalInboxPage />, { get_signal_inbox: () => [] });
    expect(await screen.findByText('No signal messages yet')).toBeTruthy();
    expect(screen.queryByLabelText('Search signals')).toBeNull();
  });

  it('counts what the filters leave and says when nothing matches', async () => {
    renderScreen(<SignalInboxPage />, { get_signal_inbox: () => inbox });
    expect(await screen.findByText('4 of 4')).toBeTruthy();
    fireEvent.change(screen.getByLabelText('Search signals'), { target: { value: 'btc' } });
    expect(screen.getByText('0 of 4')).toBeTruthy();
    expect(screen.getByText('No matching signals')).toBeTruthy();
  });

  it('shows raw text as text, the explanation link only for an in-app route, and not the reason beside it', async () => {
    const hostile = '<img src=x onerror="alert(1)"> **bold**';
    renderScreen(<SignalInboxPage />, {
      get_signal_inbox: () => [
        item({ id: 'x', text: hostile, routingStatus: 'BLOCKED', routingReason: 'NO_MAPPING', routingExplanation: { message: 'No mapping for XAUUSD.', actionRoute: '/routing', actionLabel: 'Open routing' } }),
        item({ id: 'y', channelTitle: 'Other', routingStatus: 'BLOCKED', routingReason: 'X', routingExplanation: { message: 'Elsewhere.', actionRoute: '//evil.example/x', actionLabel: 'Go there' } }),
      ],
    });
    const card = (await screen.findByText(hostile)).closest('article')!;
    expect(card.querySelector('img')).toBeNull();
    expect(within(card as HTMLElement).getByRole('link', { name: 'Open routing' }).getAttribute('href')).toBe('/routing');
    expect(within(card as HTMLElement).queryByText('NO_MAPPING')).toBeNull();
    const other = screen.getByText('Elsewhere.', { exact: false }).closest('article') as HTMLElement;
    expect(within(other).queryByRole('link', { name: 'Go there' })).toBeNull();
    expect(within(other).getByText('Go there')).toBeTruthy();
  });

  it('marks a queued signal that sends the trader to the terminal', async () => {
    const warning = 'the close this instruction gave way to did not go through or its outcome is unknown, so the trade may still be open: check the terminal and act on it there';
    renderScreen(<SignalInboxPage />, {
      get_signal_inbox: () => [
        item({ id: 'queued', routingStatus: 'QUEUED', routingReason: 'the close is sent once the entry fills' }),
        item({ id: 'warned', intent: 'MANAGE', symbol: null, side: null, routingStatus: 'QUEUED', routingReason: warning, routingReasonNeedsAction: true }),
      ],
    });
    await screen.findByText('2 of 2');
    const card = (id: string) => document.querySelector(`article[data-message-id="${id}"]`) as HTMLElement;
    expect(within(card('warned')).getByText('queued').className).toContain('tone-bad');
    expect(within(card('queued')).getByText('queued').className).toContain('tone-warn');
  });

  it('a card that arrives or changes with the next poll shows in its new state, filtered', async () => {
    let answer = [item({ id: 'old', text: 'BUY XAUUSD', routingStatus: 'QUEUED' })];
    const { bridge, client } = renderScreen(<SignalInboxPage />, { get_signal_inbox: () => answer });
    await screen.findByText('1 of 1');
    fireEvent.change(screen.getByLabelText('Search signals'), { target: { value: 'xau' } });
    answer = [
      item({ id: 'new-gold', text: 'SELL XAUUSD', side: 'SELL', routingStatus: 'QUEUED' }),
      item({ id: 'new-fx', text: 'SELL EURUSD', symbol: 'EURUSD', side: 'SELL' }),
      item({ id: 'old', text: 'BUY XAUUSD', routingStatus: 'BLOCKED', routingReason: 'NO_MAPPING' }),
    ];
    await client.refetchQueries();
    await screen.findByText('2 of 3');
    expect(requestsOf(bridge, 'get_signal_inbox')).toHaveLength(2);
    await waitFor(() => expect(shownIds()).toEqual(['new-gold', 'old']));
    const old = document.querySelector('article[data-message-id="old"]') as HTMLElement;
    expect(within(old).getByText('blocked')).toBeTruthy();
    expect(within(old).queryByText('queued')).toBeNull();
  });

  it('deletes only after confirmation and shows the refusal text', async () => {
    const confirm = vi.spyOn(window, 'confirm').mockReturnValueOnce(false).mockReturnValue(true);
    const { bridge } = renderScreen(<SignalInboxPage />, {
      get_signal_inbox: () => [item({ id: 'm-9', routedCommandId: 'cmd-1' })],
      delete_signal_inbox_item: () => {
        throw 'this signal still has an open trade; remove it once the trade has ended';
      },
    });
    const button = await screen.findByRole('button', { name: 'Delete signal from Gold Room' });
    expect(button.getAttribute('title')).toBe('Remove from inbox (the trade record is kept)');
    fireEvent.click(button);
    expect(requestsOf(bridge, 'delete_signal_inbox_item')).toEqual([]);
    fireEvent.click(button);
    expect(confirm.mock.calls[1][0]).toContain('Remove this signal from the local inbox?\n\n');
    expect(await screen.findByText('this signal still has an open trade; remove it once the trade has ended')).toBeTruthy();
    expect(requestsOf(bridge, 'delete_signal_inbox_item')).toEqual([{ messageId: 'm-9' }]);
    await waitFor(() => expect(screen.getByRole('button', { name: 'Delete signal from Gold Room' })).toHaveProperty('disabled', false));
  });
});
