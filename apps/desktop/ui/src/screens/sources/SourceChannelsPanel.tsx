import { useQuery, useQueryClient } from '@tanstack/react-query';
import { useState } from 'react';

import { StatusBadge } from '../../components/StatusBadge';
import { errorMessage } from '../../lib/errors';
import { queryKeys } from '../../lib/keys';
import { getSourceChannels, setSourceChannels, type SourceType } from '../../lib/sources';
import { effectiveSelection, emptyListText, selectedBadge, shownGroups, toggled } from './channelRules';
import './channels.css';

export const channelListStaleMs = 30_000;

export interface SourcePanelProps {
  sourceType: SourceType;
  label: string;
}

// Chooses the channels whose messages enter the signal pipeline. Shown only while the source is
// signed in; nothing is sent until "Save selection".
export function SourceChannelsPanel({ sourceType, label }: SourcePanelProps) {
  const client = useQueryClient();
  const channels = useQuery({
    queryKey: queryKeys.sourceChannels(sourceType),
    queryFn: () => getSourceChannels(sourceType),
    staleTime: channelListStaleMs,
  });
  const [unsaved, setUnsaved] = useState<string[] | null>(null);
  const [saving, setSaving] = useState(false);
  const [saveError, setSaveError] = useState<string | null>(null);

  const list = channels.data;
  const selection = effectiveSelection(unsaved, list);
  const badge = selectedBadge(selection.length);
  const refresh = () => void channels.refetch();

  async function save() {
    setSaving(true);
    setSaveError(null);
    try {
      const answer = await setSourceChannels(sourceType, selection);
      client.setQueryData(queryKeys.sourceChannels(sourceType), answer);
      setUnsaved(null);
      void client.invalidateQueries({ queryKey: queryKeys.sourceManagement(sourceType) });
      void client.invalidateQueries({ queryKey: queryKeys.sources });
    } catch (cause) {
      setSaveError(errorMessage(cause));
    } finally {
      setSaving(false);
    }
  }

  const failure = channels.isError ? errorMessage(channels.error) : saveError;
  return (
    <section className="panel channels-panel">
      <div className="channel-panel-head">
        <div>
          <h2>Signal channels</h2>
          <p>Select the {label} channels whose new text messages should enter the local signal pipeline.</p>
        </div>
        <StatusBadge label={badge.label} tone={badge.tone} />
      </div>
      {channels.isPending ? <p role="status" className="status-line">Loading available channels…</p> : null}
      {list && list.channels.length === 0 ? (
        <div className="channels-empty">
          <p>{emptyListText(label, sourceType)}</p>
          <button type="button" className="secondary-button" disabled={channels.isFetching} onClick={refresh}>
            Refresh
          </button>
        </div>
      ) : null}
      {list
        ? shownGroups(list).map((group) => (
            <div key={group.caption ?? ''} className="channel-group">
              {group.caption !== null ? <p className="channel-caption">{group.caption}</p> : null}
              <div className="channel-grid">
                {group.options.map((option) => {
                  const ticked = selection.includes(option.externalId);
                  return (
                    <label key={option.externalId} className={`channel-option${ticked ? ' is-selected' : ''}`}>
                      <input
                        type="checkbox"
                        checked={ticked}
                        onChange={() => setUnsaved(toggled(selection, option.externalId))}
                      />
                      <span className="channel-text">
                        <strong title={option.title}>{option.title}</strong>
                        <small title={option.secondLine}>{option.secondLine}</small>
                      </span>
                    </label>
                  );
                })}
              </div>
            </div>
          ))
        : null}
      {list && list.channels.length > 0 ? (
        <div className="channels-footer">
          <button type="button" className="secondary-button" disabled={channels.isFetching} onClick={refresh}>
            Refresh list
          </button>
          <button type="button" className="primary-button" disabled={saving || unsaved === null} onClick={() => void save()}>
            {saving ? 'Saving…' : 'Save selection'}
          </button>
        </div>
      ) : null}
      {failure !== null ? <p role="alert" className="form-error">{failure}</p> : null}
    </section>
  );
}
