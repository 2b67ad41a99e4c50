export type Tone = 'good' | 'warn' | 'bad' | 'neutral';

export function StatusBadge({ label, tone }: { label: string; tone: Tone }) {
  return (
    <span className={`status-badge tone-${tone}`}>
      <span className="status-dot" aria-hidden="true" />
      {label}
    </span>
  );
}
