import { useEffect } from 'react';
import { Link } from 'react-router';

import type { AgentNotification, NotificationLevel } from '../lib/records';
import { isInAppRoute } from '../lib/routes';
import { listen, type Unlisten } from '../lib/transport';
import { dismissAfter, useNotificationStore } from '../stores/notifications';
import { CheckCircleIcon, CloseIcon, ErrorIcon, InfoIcon, WarningIcon } from './icons';

const tones: Record<NotificationLevel, string> = { SUCCESS: 'good', INFO: 'info', WARNING: 'warn', ERROR: 'bad' };

function LevelIcon({ level }: { level: NotificationLevel }) {
  switch (level) {
    case 'SUCCESS':
      return <CheckCircleIcon size={14} />;
    case 'INFO':
      return <InfoIcon size={14} />;
    case 'WARNING':
      return <WarningIcon size={14} />;
    case 'ERROR':
      return <ErrorIcon size={14} />;
  }
}

function Toast({ toast }: { toast: AgentNotification }) {
  const dismiss = useNotificationStore((state) => state.dismiss);

  useEffect(() => {
    const delay = dismissAfter(toast.level);
    if (delay === null) return;
    const timer = window.setTimeout(() => dismiss(toast.id), delay);
    return () => window.clearTimeout(timer);
  }, [toast.id, toast.level, dismiss]);

  const hasAction = Boolean(toast.actionRoute && toast.actionLabel);
  return (
    <li className={`toast tone-${tones[toast.level] ?? 'info'}`} role={toast.level === 'ERROR' ? 'alert' : 'status'}>
      <span className="toast-icon" aria-hidden="true">
        <LevelIcon level={toast.level} />
      </span>
      <div className="toast-body">
        <p className="toast-title">{toast.title}</p>
        <p className="toast-message">{toast.message}</p>
        {hasAction ? (
          isInAppRoute(toast.actionRoute) ? (
            <Link to={toast.actionRoute} className="toast-action" onClick={() => dismiss(toast.id)}>
              {toast.actionLabel}
            </Link>
          ) : (
            <span className="toast-action-text">{toast.actionLabel}</span>
          )
        ) : null}
      </div>
      <button type="button" className="toast-close" aria-label="Dismiss" onClick={() => dismiss(toast.id)}>
        <CloseIcon size={14} />
      </button>
    </li>
  );
}

// Shows the agent's notifications and the front end's own; outside the window only the latter.
export function ToastHost() {
  const toasts = useNotificationStore((state) => state.toasts);
  const push = useNotificationStore((state) => state.push);

  useEffect(() => {
    let active = true;
    let unlisten: Unlisten | undefined;
    listen<AgentNotification>('agent-notification', (event) => push(event.payload)).then(
      (stop) => {
        // A subscription that completes after the host went away is ended at once.
        if (active) unlisten = stop;
        else stop();
      },
      () => {
        // No event channel: local toasts only.
      },
    );
    return () => {
      active = false;
      unlisten?.();
    };
  }, [push]);

  if (toasts.length === 0) return null;
  return (
    <ol className="toast-list" aria-live="polite" aria-label="Notifications">
      {toasts.map((toast) => (
        <Toast key={toast.id} toast={toast} />
      ))}
    </ol>
  );
}
