import { create } from 'zustand';

import type { AgentNotification, NotificationLevel } from '../lib/records';

export const maxToasts = 4;

// How long a toast stays, by level; errors stay until dismissed.
export function dismissAfter(level: NotificationLevel): number | null {
  switch (level) {
    case 'SUCCESS':
    case 'INFO':
      return 6_000;
    case 'WARNING':
      return 12_000;
    case 'ERROR':
      return null;
  }
}

// Appends a notification unless one with its id is shown. Past the limit the oldest toast that
// is not an error goes, so a burst of routine notices never hides an error; only when every
// shown toast is an error does the oldest error go.
export function withNotification(toasts: AgentNotification[], notification: AgentNotification): AgentNotification[] {
  if (toasts.some((toast) => toast.id === notification.id)) return toasts;
  const shown = [...toasts];
  while (shown.length >= maxToasts) {
    const routine = shown.findIndex((toast) => toast.level !== 'ERROR');
    shown.splice(routine === -1 ? 0 : routine, 1);
  }
  return [...shown, notification];
}

interface NotificationState {
  toasts: AgentNotification[];
  push: (notification: AgentNotification) => void;
  dismiss: (id: string) => void;
}

export const useNotificationStore = create<NotificationState>((set) => ({
  toasts: [],
  push: (notification) => set((state) => ({ toasts: withNotification(state.toasts, notification) })),
  dismiss: (id) => set((state) => ({ toasts: state.toasts.filter((toast) => toast.id !== id) })),
}));

export interface ToastAction {
  route: string;
  label: string;
}

// Raises a toast for the outcome of the front end's own action.
export function notifyLocally(level: NotificationLevel, title: string, message: string, action?: ToastAction): void {
  useNotificationStore.getState().push({
    id: crypto.randomUUID(),
    level,
    title,
    message,
    actionRoute: action?.route ?? null,
    actionLabel: action?.label ?? null,
    occurredAt: new Date().toISOString(),
  });
}
