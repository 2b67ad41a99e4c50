// Agent times as the web view's local date and time.

// The same fields as the locale's default date and time text. One formatter serves every row and
// card: making one per call, as toLocaleString does, costs about a millisecond in the web view.
const localFormat = new Intl.DateTimeFormat(undefined, {
  year: 'numeric', month: 'numeric', day: 'numeric', hour: 'numeric', minute: 'numeric', second: 'numeric',
});

// A text that is not a time is shown as it came.
export function localTime(iso: string): string {
  const time = new Date(iso);
  return Number.isNaN(time.getTime()) ? iso : localFormat.format(time);
}
