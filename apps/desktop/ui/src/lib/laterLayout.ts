import { useEffect, useRef, type RefObject } from 'react';

// Cards of a long list are laid out when they come into view first, and the rest a few at a time
// once the page has painted: a card starts with its layout skipped while off screen (the class
// "lays-out-later", content-visibility: auto) and loses that class soon after. Skipping for good
// would cost more than it saves here: the web view lays such a card out again each time it is
// scrolled into view.

const perFrame = 20;
const waiting: Element[] = [];
let scheduled = false;

function releaseSome() {
  scheduled = false;
  for (const element of waiting.splice(0, perFrame)) element.classList.remove('lays-out-later');
  if (waiting.length > 0) schedule();
}

// After the next paint: a timer set from an animation frame runs once that frame is drawn.
function schedule() {
  if (scheduled) return;
  scheduled = true;
  requestAnimationFrame(() => setTimeout(releaseSome, 0));
}

export function layOutLater(element: Element): () => void {
  waiting.push(element);
  schedule();
  return () => {
    const at = waiting.indexOf(element);
    if (at >= 0) waiting.splice(at, 1);
  };
}

// A ref for an element of class "lays-out-later", which it loses once the page has painted.
export function useLayOutLater<T extends Element>(): RefObject<T | null> {
  const ref = useRef<T>(null);
  useEffect(() => (ref.current ? layOutLater(ref.current) : undefined), []);
  return ref;
}
