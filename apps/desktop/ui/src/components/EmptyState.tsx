import type { ReactNode } from 'react';

export interface EmptyStateProps {
  icon: ReactNode;
  title: string;
  description: ReactNode;
  badge: string;
}

export function EmptyState({ icon, title, description, badge }: EmptyStateProps) {
  return (
    <section className="empty-state">
      <div className="icon-tile" aria-hidden="true">
        {icon}
      </div>
      <p className="empty-badge">{badge}</p>
      <h2>{title}</h2>
      <p className="empty-description">{description}</p>
    </section>
  );
}
