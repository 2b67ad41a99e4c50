import { act, cleanup, fireEvent, screen } from '@testing-library/react';

import { firstBatch, laterBatch } from '../src/lib/progressive';
import type { SignalInboxItem } from '../src/lib/signals';
import { SignalInboxPage } from '../src/screens/signals/SignalInboxPage';
import { removeBridge } from './bridge';
import { renderScreen } from './screen';

// The page's view as the test decides it: whether the element after the list is near the view.
class FakeObserver {
  static live: FakeObserver[] = [];
  watched: Element[] = [];
  constructor(private readonly report: (entries: { isIntersecting: boolean }[]) => void) {}
  observe(element: Element) {
    this.watched.push(element);
    FakeObserver.live.push(this);
  }
  disconnect() {
    FakeObserver.live = FakeObserver.live.filter((observer) => observer !== this);
  }
  static endNearView(near: boolean) {
    act(() => {
      for (const observer of [...FakeObserver.live]) observer.report([{ isIntersecting: near }]);
    });
  }
}

beforeEach(() => {
  FakeObserver.live = [];
  vi.stubGlobal('IntersectionObserver', FakeObserver);
});
afterEach(() => {
  cleanup();
  removeBridge();
  vi.unstubAllGlobals();
});

function item(index: number): SignalInboxItem {
  const symbol = index % 2 ? 'XAUUSD' : 'EURUSD';
  return {
    id: `m-${index}`, channelTitle: 'Gold Room', status: 'PARSED', text: `BUY ${symbol} #${index}`, rejectionReason: null,
    duplicateCount: 0, intent: 'ENTRY', manageSummary: null, orderType: 'MARKET', symbol, side: 'BUY', entryPrice: null,
    stopLoss: null, takeProfit: null, receivedAt: '2026-12-14T10:00:00Z', routingStatus: null, routingReason: null,
    routingReasonNeedsAction: false, routingExplanation: null, routedCommandId: null, executionStatus: null, routedDestinations: 0, totalDestinations: 0, destinations: [],
  };
}

function shownIds(): string[] {
  return [...document.querySelectorAll<HTMLElement>('article.inbox-card')].map((card) => card.dataset.messageId!);
}

describe('a long inbox', () => {
  it('shows a screenful, the next batch as its end nears the view, and the first matches again after a keystroke', async () => {
    const many = Array.from({ length: firstBatch + laterBatch + 5 }, (_, index) => item(index));
    const ids = many.map((entry) => entry.id);
    renderScreen(<SignalInboxPage />, { get_signal_inbox: () => many });
    await screen.findByText(`${many.length} of ${many.length}`);
    expect(shownIds()).toEqual(ids.slice(0, firstBatch));

    FakeObserver.endNearView(false);
    expect(shownIds()).toHaveLength(firstBatch);
    FakeObserver.endNearView(true);
    expect(shownIds()).toEqual(ids.slice(0, firstBatch + laterBatch));
    FakeObserver.endNearView(true);
    expect(shownIds()).toEqual(ids);
    // Everything shows: nothing watches the end any more.
    expect(FakeObserver.live).toEqual([]);

    fireEvent.change(screen.getByLabelText('Search signals'), { target: { value: 'xau' } });
    const gold = many.filter((entry) => entry.symbol === 'XAUUSD').map((entry) => entry.id);
    expect(screen.getByText(`${gold.length} of ${many.length}`)).toBeTruthy();
    expect(shownIds()).toEqual(gold.slice(0, firstBatch));
    FakeObserver.endNearView(true);
    expect(shownIds()).toEqual(gold);
  });
});
