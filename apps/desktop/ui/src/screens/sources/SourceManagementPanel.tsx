import { useQuery, useQueryClient } from '@tanstack/react-query';
import { useState } from 'react';

import { StatusBadge } from '../../components/StatusBadge';
import { errorMessage } from '../../lib/errors';
import { queryKeys } from '../../lib/keys';
import { getSourceChannelManagement, setSourceChannelManagement, type ChannelManagement } from '../../lib/sources';
import { allowedBadge, fallbackSwitch, managementLine, managementSwitch, type ManagementFlags } from './channelRules';
import type { SourcePanelProps } from './SourceChannelsPanel';
import './channels.css';

// Per followed channel, the consent to act on management posts. The boxes show only what the
// agent stored: a click sends the change and the answer decides what is ticked.
export function SourceManagementPanel({ sourceType }: SourcePanelProps) {
  const client = useQueryClient();
  const management = useQuery({
    queryKey: queryKeys.sourceManagement(sourceType),
    queryFn: () => getSourceChannelManagement(sourceType),
  });
  const [busy, setBusy] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);

  const rows = management.data ?? [];
  // A failed read is shown, never taken for "no followed channels"; the last good rows stay.
  const readFailure = management.isError ? errorMessage(management.error) : null;
  if (rows.length === 0 && readFailure === null) return null;
  const badge = allowedBadge(rows);
  // The boxes wait for the stored state after every change, so a click never builds on flags
  // the agent no longer holds.
  const locked = busy || management.isFetching;

  async function send(row: ChannelManagement, flags: ManagementFlags) {
    if (locked) return;
    setBusy(true);
    setFailure(null);
    try {
      const answer = await setSourceChannelManagement(sourceType, row.channelId, flags.manageEnabled, flags.manageFallbackRecent);
      client.setQueryData(queryKeys.sourceManagement(sourceType), answer);
    } catch (cause) {
      setFailure(errorMessage(cause));
    } finally {
      setBusy(false);
      // A refusal may come after the change was stored: what is ticked is read back either way.
      void client.invalidateQueries({ queryKey: queryKeys.sourceManagement(sourceType) });
    }
  }

  return (
    <section className="panel management-panel">
      <div className="channel-panel-head">
        <div>
          <h2>Trade management</h2>
          <p>
            Some channels follow a signal with instructions about it — close, close half, move stop to break-even, cancel. Turn
            this on per channel to act on those. Entries are unaffected.
          </p>
        </div>
        {rows.length > 0 ? <StatusBadge label={badge.label} tone={badge.tone} /> : null}
      </div>
      <div className="notice management-notice">
        <span className="notice-marker" aria-hidden="true">
          !
        </span>
        <p>
          <strong>Instructions are matched by reply.</strong> A management post is acted on when it replies to the entry it refers
          to, or when it names the instrument. Anything the copier cannot match to one of this channel's open trades is refused
          with a reason in the <strong>Signal inbox</strong> rather than applied to a guess.
        </p>
      </div>
      {rows.map((row) => (
        <div key={row.channelId} className={`management-row${row.manageEnabled ? ' is-on' : ''}`}>
          <div className="management-main">
            <div className="management-name">
              <strong title={row.title}>{row.title}</strong>
              <small>{managementLine(row)}</small>
            </div>
            <label className="management-switch">
              <input
                type="checkbox"
                checked={row.manageEnabled}
                disabled={locked}
                onChange={(event) => {
                  const on = event.target.checked;
                  void send(row, managementSwitch(row, on));
                }}
              />
              <span>Allow management</span>
            </label>
          </div>
          <label className={`management-fallback${row.manageEnabled ? '' : ' is-off'}`}>
            <input
              type="checkbox"
              checked={row.manageFallbackRecent}
              disabled={locked || !row.manageEnabled}
              onChange={(event) => {
                const on = event.target.checked;
                void send(row, fallbackSwitch(row, on));
              }}
            />
            <span>
              Apply to the most recent trade when nothing else matches
              <small>
                Only safe for a channel that runs one trade at a time. With several open, an instruction that replies to nothing
                would land on whichever was posted last.
              </small>
            </span>
          </label>
        </div>
      ))}
      {failure !== null ? <p role="alert" className="form-error">{failure}</p> : null}
      {readFailure !== null ? <p role="alert" className="form-error">{readFailure}</p> : null}
    </section>
  );
}
