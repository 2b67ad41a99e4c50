import { useQuery } from '@tanstack/react-query';
import { memo } from 'react';

import { EmptyState } from '../../components/EmptyState';
import { FilterIcon } from '../../components/icons';
import { PageHeader } from '../../components/PageHeader';
import { StatusBadge } from '../../components/StatusBadge';
import { getActivity } from '../../lib/commands';
import { errorMessage } from '../../lib/errors';
import { queryKeys } from '../../lib/keys';
import type { ActivityItem } from '../../lib/records';
import { Notice } from '../shared';
import { activityRow } from './rules';

// The cache keeps unchanged items as the same objects, so an unchanged poll renders no row again.
const Row = memo(function Row({ item }: { item: ActivityItem }) {
  const row = activityRow(item);
  return (
    <li className="activity-row" data-command-id={row.commandId}>
      <div className="activity-columns">
        <div className="activity-cell">
          <span className="activity-title">{row.title}</span>
          <span className="activity-small">{row.commandId}</span>
        </div>
        <div className="activity-cell">
          <span>{row.action}</span>
          <span className="activity-small">{row.terminal}</span>
        </div>
        <div className="activity-cell activity-status">
          <StatusBadge label={row.status} tone={row.tone} />
          <span className="activity-small">{row.time}</span>
        </div>
      </div>
      {row.detail ? <p className="activity-detail">{row.detail}</p> : null}
    </li>
  );
});

export function ActivityPage() {
  const activity = useQuery({ queryKey: queryKeys.activity, queryFn: getActivity, refetchInterval: 2_000 });
  const items = activity.data ?? [];
  return (
    <>
      <PageHeader eyebrow="AUDIT TRAIL" title="Activity" description="The latest 200 durable trade commands and execution outcomes." />
      <div className="toolbar">
        <span className="toolbar-count">{items.length} commands</span>
        <button type="button" className="secondary-button" disabled>
          <FilterIcon size={15} />
          Filter
        </button>
      </div>
      {activity.isError ? (
        <Notice text={`Activity could not be loaded from the agent. ${errorMessage(activity.error)}`} className="screen-notice" />
      ) : null}
      {items.length > 0 ? (
        <ul className="panel activity-list" aria-label="Trade activity">
          {items.map((item) => (
            <Row key={item.commandId} item={item} />
          ))}
        </ul>
      ) : !activity.isPending && !activity.isError ? (
        <EmptyState
          icon={<FilterIcon size={22} />}
          badge="NO ACTIVITY"
          title="Nothing to show yet"
          description="Validated cloud commands and mock EA results will appear here."
        />
      ) : null}
    </>
  );
}
