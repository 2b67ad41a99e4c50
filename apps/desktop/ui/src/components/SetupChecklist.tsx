import { Link } from 'react-router';

import { errorMessage } from '../lib/errors';
import { checklistState, requiredSteps, setupSteps } from '../lib/readiness';
import { useShellReads } from '../lib/shellQueries';
import { CheckIcon, ChevronRightIcon, DashedCircleIcon, SpinnerIcon } from './icons';

export function SetupChecklist() {
  const state = checklistState(useShellReads());
  if (state.kind === 'checking') {
    return (
      <section className="panel setup-checklist is-checking" aria-busy="true">
        <SpinnerIcon className="spinner" size={16} />
        <span>Checking setup…</span>
      </section>
    );
  }
  if (state.kind === 'complete') {
    return (
      <section className="panel setup-checklist is-complete">
        <span className="setup-complete-mark" aria-hidden="true">
          <CheckIcon size={15} />
        </span>
        <div className="setup-complete-text">
          <h2>Setup complete</h2>
          {state.paired ? (
            <p>All five connections are live. New signals from your channels will route to every enabled destination.</p>
          ) : (
            <p>New signals from your channels will route to every enabled destination. Pairing this device for the web dashboard is optional.</p>
          )}
        </div>
        {state.paired ? null : (
          <Link to="/settings" className="ghost-button">
            Pair device
          </Link>
        )}
      </section>
    );
  }
  const total = requiredSteps.length;
  return (
    <section className="panel setup-checklist" aria-labelledby="setup-checklist-heading">
      <div className="setup-header">
        <div>
          <p className="eyebrow">FINISH SETUP</p>
          <h2 id="setup-checklist-heading">
            {state.count} of {total} done
          </h2>
          <p className="setup-lead">Signals will not trade until every required step below is complete.</p>
        </div>
        {state.next ? (
          <Link to={state.next.route} className="primary-button">
            {state.next.action}
            <ChevronRightIcon size={16} />
          </Link>
        ) : null}
      </div>
      <div className="progress-track" role="progressbar" aria-valuenow={state.count} aria-valuemin={0} aria-valuemax={total} aria-label="Setup progress">
        <div className="progress-fill" style={{ width: `${(state.count / total) * 100}%` }} />
      </div>
      {state.failures.length > 0 ? (
        <p className="notice notice-error" role="alert">
          <span className="notice-marker" aria-hidden="true">!</span>
          <span className="notice-text">{errorMessage(state.failures[0])}</span>
        </p>
      ) : null}
      <ol className="setup-steps">
        {setupSteps.map((step) => {
          const done = state.done[step.key];
          const isNext = state.next?.key === step.key;
          return (
            <li
              key={step.key}
              data-step={step.key}
              className={`setup-step${done ? ' is-done' : ''}${isNext ? ' is-next' : ''}${step.optional ? ' is-optional' : ''}`}
            >
              <span className="step-marker" aria-hidden="true">
                {done ? <CheckIcon size={12} /> : <DashedCircleIcon size={12} />}
              </span>
              <div className="step-text">
                <span className="step-title">
                  {step.title}
                  {step.optional ? <span className="step-optional">Optional</span> : null}
                </span>
                {done ? null : <span className="step-todo">{state.todo[step.key]}</span>}
              </div>
              {!done && !isNext ? (
                <Link to={step.route} className="ghost-button">
                  {step.action}
                </Link>
              ) : null}
            </li>
          );
        })}
      </ol>
    </section>
  );
}
