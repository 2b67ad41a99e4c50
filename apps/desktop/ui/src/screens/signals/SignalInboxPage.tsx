import { useQuery, useQueryClient } from '@tanstack/react-query';
import { memo, useCallback, useMemo, useRef, useState } from 'react';
import { Link } from 'react-router';

import { SearchIcon } from '../../components/extraIcons';
import { InboxIcon, TrashIcon } from '../../components/icons';
import { PageHeader } from '../../components/PageHeader';
import { StatusBadge } from '../../components/StatusBadge';
import { errorMessage } from '../../lib/errors';
import { queryKeys } from '../../lib/keys';
import { isInAppRoute } from '../../lib/routes';
import { deleteSignalInboxItem, getSignalInbox, type SignalInboxItem } from '../../lib/signals';
import { localTime } from '../../lib/time';
import {
  cardValues, deleteConfirmation, deleteTooltip, destinationLines, destinationsText, duplicatesLine, enumText, executionTone, filterInbox,
  rejectionLine, routingOptions, routingTone, statusOptions, statusTone,
} from './rules';
import './signals.css';

export const inboxPollMs = 2_000;
const noItems: SignalInboxItem[] = [];

export function SignalInboxPage() {
  const client = useQueryClient();
  const inbox = useQuery({ queryKey: queryKeys.signalInbox, queryFn: getSignalInbox, refetchInterval: inboxPollMs });
  const [search, setSearch] = useState('');
  const [status, setStatus] = useState('ALL');
  const [routing, setRouting] = useState('ALL');
  const [deleting, setDeleting] = useState(false);
  const [deleteError, setDeleteError] = useState<string | null>(null);

  const items = inbox.data ?? noItems;
  const matching = useMemo(() => filterInbox(items, { search, status, routing }), [items, search, status, routing]);

  // One delete at a time; the callback stays the same so that unchanged cards are not redrawn.
  const busy = useRef(false);
  const remove = useCallback(
    async (item: SignalInboxItem) => {
      if (busy.current || !window.confirm(deleteConfirmation)) return;
      busy.current = true;
      setDeleting(true);
      setDeleteError(null);
      try {
        await deleteSignalInboxItem(item.id);
        await client.invalidateQueries({ queryKey: queryKeys.signalInbox });
      } catch (cause) {
        setDeleteError(errorMessage(cause));
      } finally {
        busy.current = false;
        setDeleting(false);
      }
    },
    [client],
  );

  return (
    <>
      <PageHeader
        eyebrow="LOCAL PIPELINE"
        title="Signal inbox"
        description="Messages from your selected channels are parsed locally, as entries that open a trade or as instructions about one already open. New eligible signals can route to a connected terminal only after Local routing is explicitly configured and enabled."
      />
      <div className="notice inbox-notice">
        <span className="notice-marker" aria-hidden="true">
          i
        </span>
        <p>
          <strong>Fail-closed execution.</strong> A signal marked <strong>review only</strong> was received while routing was
          disabled or before routing was enabled, so it will never execute retroactively. Enable at least one destination, set
          a volume, and add a broker symbol mapping under <Link to="/routing">Local routing</Link>, then send a new signal.
        </p>
      </div>
      {inbox.isPending ? <p role="status" className="status-line">Loading local signals…</p> : null}
      {inbox.isError ? <p role="alert" className="form-error">{errorMessage(inbox.error)}</p> : null}
      {deleteError !== null ? <p role="alert" className="form-error">{deleteError}</p> : null}
      {items.length > 0 ? (
        <div className="inbox-filters panel">
          <label className="inbox-search">
            <SearchIcon size={16} />
            <input
              type="search"
              aria-label="Search signals"
              placeholder="Search channel, text, symbol, or side"
              value={search}
              onChange={(event) => setSearch(event.target.value)}
            />
          </label>
          <label className="inbox-select">
            <span>Status</span>
            <select value={status} onChange={(event) => setStatus(event.target.value)}>
              {statusOptions.map((option) => (
                <option key={option.value} value={option.value}>
                  {option.label}
                </option>
              ))}
            </select>
          </label>
          <label className="inbox-select">
            <span>Routing</span>
            <select value={routing} onChange={(event) => setRouting(event.target.value)}>
              {routingOptions.map((option) => (
                <option key={option.value} value={option.value}>
                  {option.label}
                </option>
              ))}
            </select>
          </label>
          <span className="inbox-count tabular">
            {matching.length} of {items.length}
          </span>
        </div>
      ) : null}
      {inbox.isSuccess && items.length === 0 ? (
        <section className="empty-state">
          <div className="icon-tile" aria-hidden="true">
            <InboxIcon size={22} />
          </div>
          <h2>No signal messages yet</h2>
          <p className="empty-description">
            Select one or more channels on the Sources page. New text messages from those channels will appear here.
          </p>
        </section>
      ) : null}
      {items.length > 0 && matching.length === 0 ? (
        <section className="panel inbox-no-match">
          <h2>No matching signals</h2>
          <p>Change or clear the inbox filters.</p>
        </section>
      ) : null}
      <div className="inbox-list">
        {matching.map((item) => (
          <InboxCard key={item.id} item={item} deleting={deleting} onDelete={remove} />
        ))}
      </div>
      <p className="section-note">Raw message text is retained only in the local SQLite database for seven days and is purged automatically.</p>
    </>
  );
}

const InboxCard = memo(function InboxCard({
  item,
  deleting,
  onDelete,
}: {
  item: SignalInboxItem;
  deleting: boolean;
  onDelete: (item: SignalInboxItem) => Promise<void>;
}) {
  const values = cardValues(item);
  const rejection = rejectionLine(item);
  const destinations = destinationsText(item);
  const perDestination = destinationLines(item);
  const duplicates = duplicatesLine(item.duplicateCount);
  const explanation = item.routingExplanation;
  return (
    <article className="panel inbox-card" data-message-id={item.id}>
      <div className="inbox-card-head">
        <div className="inbox-card-title">
          <strong>{item.channelTitle}</strong>
          <span>{localTime(item.receivedAt)}</span>
        </div>
        <div className="inbox-card-actions">
          <StatusBadge label={item.status.toLowerCase()} tone={statusTone(item.status)} />
          <button
            type="button"
            className="icon-button"
            aria-label={`Delete signal from ${item.channelTitle}`}
            title={deleteTooltip(item)}
            disabled={deleting}
            onClick={() => void onDelete(item)}
          >
            <TrashIcon size={16} />
          </button>
        </div>
      </div>
      <pre className="inbox-text">{item.text}</pre>
      {values.length > 0 ? (
        <dl className={`inbox-values ${item.intent === 'MANAGE' ? 'is-manage' : ''}`}>
          {values.map((entry) => (
            <div key={entry.label} className="inbox-value">
              <dt>{entry.label}</dt>
              <dd>{entry.value}</dd>
            </div>
          ))}
        </dl>
      ) : null}
      {rejection !== null ? <p className="inbox-rejection">{rejection}</p> : null}
      {item.routingStatus ? (
        <div className="inbox-routing">
          <StatusBadge label={enumText(item.routingStatus)} tone={routingTone(item.routingStatus, item.routingReasonNeedsAction)} />
          {destinations !== null ? <span className="inbox-small">{destinations}</span> : null}
          {item.executionStatus ? (
            <StatusBadge label={enumText(item.executionStatus)} tone={executionTone(item.executionStatus)} />
          ) : null}
          {explanation ? (
            <span className="inbox-small">
              {explanation.message}{' '}
              {isInAppRoute(explanation.actionRoute) ? (
                <Link className="link-button" to={explanation.actionRoute}>
                  {explanation.actionLabel ?? explanation.actionRoute}
                </Link>
              ) : explanation.actionLabel ? (
                <span>{explanation.actionLabel}</span>
              ) : null}
            </span>
          ) : item.routingReason ? (
            <span className="inbox-small">{item.routingReason}</span>
          ) : null}
          {item.routedCommandId ? <span className="inbox-small inbox-command">Command {item.routedCommandId}</span> : null}
        </div>
      ) : null}
      {perDestination.length > 0 ? (
        <ul className="inbox-destinations" aria-label="Destinations">
          {perDestination.map((line, index) => (
            <li key={index} className={line.bad ? 'is-bad' : undefined}>
              {line.text}
            </li>
          ))}
        </ul>
      ) : null}
      {duplicates !== null ? <p className="inbox-duplicates">{duplicates}</p> : null}
    </article>
  );
});
