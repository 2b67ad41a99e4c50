import type { ReactNode } from 'react';

import { EmptyState } from '../components/EmptyState';
import { ClockIcon } from '../components/icons';
import { PageHeader } from '../components/PageHeader';

export interface PlaceholderProps {
  eyebrow: string;
  title: string;
  description: string;
  children?: ReactNode;
}

// The frame of a screen whose content is still to come.
export function Placeholder({ eyebrow, title, description, children }: PlaceholderProps) {
  return (
    <>
      <PageHeader eyebrow={eyebrow} title={title} description={description} />
      {children}
      <EmptyState
        icon={<ClockIcon size={22} />}
        badge="Coming soon"
        title={`${title} is not available yet`}
        description="This screen arrives with a later update of Tessarine. The sidebar shows whether the agent trades."
      />
    </>
  );
}
