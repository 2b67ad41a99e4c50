import type { ReactNode } from 'react';

import { StatusBadge, type Tone } from '../components/StatusBadge';
import { errorMessage } from '../lib/errors';

// One alert line with a "!" mark.
export function Notice({ text, className = '' }: { text: string; className?: string }) {
  return (
    <p className={`notice notice-error ${className}`} role="alert">
      <span className="notice-marker" aria-hidden="true">
        !
      </span>
      <span className="notice-text">{text}</span>
    </p>
  );
}

// The texts of the reads whose latest fetch failed, each once; the last good values stay shown.
export function FailedReads({ failures }: { failures: unknown[] }) {
  const texts = [...new Set(failures.map(errorMessage))];
  if (texts.length === 0) return null;
  return (
    <div className="read-failures">
      {texts.map((text) => (
        <Notice key={text} text={text} />
      ))}
    </div>
  );
}

export interface MetricView {
  value: string;
  badge: string;
  tone: Tone;
  // A reason in the part's own words, shown under the badge (a bridge that could not listen).
  detail?: string | null;
  // The value must not break across lines (an address).
  unbroken?: boolean;
}

// One health figure: icon, caption, large value and a badge.
export function MetricCard({ icon, label, card, className = '' }: { icon: ReactNode; label: string; card: MetricView; className?: string }) {
  return (
    <article className={`metric-card ${className}`} aria-label={label}>
      <span className="metric-icon" aria-hidden="true">
        {icon}
      </span>
      <p className="metric-label">{label}</p>
      <p className={card.unbroken ? 'metric-value is-unbroken' : 'metric-value'}>{card.value}</p>
      <StatusBadge label={card.badge} tone={card.tone} />
      {card.detail ? <p className="metric-detail">{card.detail}</p> : null}
    </article>
  );
}
