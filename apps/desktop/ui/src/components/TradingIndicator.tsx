import { Link } from 'react-router';

import { indicatorState } from '../lib/readiness';
import { useShellReads } from '../lib/shellQueries';

export function TradingIndicator() {
  const state = indicatorState(useShellReads());
  if (state.kind === 'checking') {
    return (
      <div className="trading-indicator is-checking" role="status">
        <span className="indicator-dot" aria-hidden="true" />
        <span className="indicator-text">
          <span className="indicator-title">Checking…</span>
          <span className="indicator-line">Reading connection state</span>
        </span>
      </div>
    );
  }
  if (state.kind === 'live') {
    return (
      <div className="trading-indicator is-live" role="status">
        <span className="indicator-dot" aria-hidden="true" />
        <span className="indicator-text">
          <span className="indicator-title">Trading live</span>
          <span className="indicator-line">Signals route to MetaTrader</span>
        </span>
      </div>
    );
  }
  // Following the link leaves a narrow window's drawer open on purpose.
  return (
    <Link to={state.route} className="trading-indicator is-blocked">
      <span className="indicator-dot" aria-hidden="true" />
      <span className="indicator-text">
        <span className="indicator-title">Not trading</span>
        <span className="indicator-line">{state.text}</span>
      </span>
    </Link>
  );
}
