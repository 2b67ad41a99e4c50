import { useEffect, useState } from 'react';

// A long list shows the entries that fill the screen and a screen more, and the next batch each
// time the end of what it shows comes within a screen of the view. Laying out every entry of a
// long list at once costs this web view seconds on a busy machine, during which the screen stays
// blank or stale; so a screen opens, and a keystroke in a search filters, in the time a screenful
// takes.

export const firstBatch = 4;
export const laterBatch = 8;

// How many entries of a list of `total` to show, and the ref of the element that follows them.
// Starts at the first batch whenever `restart` changes (a new filter: the entries that now match
// start again at the top). Where the page cannot tell what is in view, everything shows.
export function useRevealedCount(total: number, restart: unknown = null): [number, (element: Element | null) => void] {
  const [state, setState] = useState({ restart, limit: firstBatch });
  const [end, setEnd] = useState<Element | null>(null);
  let current = state;
  if (!Object.is(state.restart, restart)) {
    // Reset during render, so the frame after the change never shows the old, long list.
    current = { restart, limit: firstBatch };
    setState(current);
  }
  const observable = typeof IntersectionObserver !== 'undefined';
  const more = observable && current.limit < total;
  useEffect(() => {
    if (!more || end === null) return undefined;
    // A new observer after each batch reports at once whether the end is still near the view.
    const observer = new IntersectionObserver(
      (entries) => {
        if (!entries.some((entry) => entry.isIntersecting)) return;
        observer.disconnect();
        setState((now) => (Object.is(now.restart, current.restart) ? { ...now, limit: now.limit + laterBatch } : now));
      },
      { rootMargin: '0px 0px 100% 0px' },
    );
    observer.observe(end);
    return () => observer.disconnect();
  }, [more, end, current]);
  return [observable ? Math.min(current.limit, total) : total, setEnd];
}
