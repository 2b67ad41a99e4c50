import { useQuery } from '@tanstack/react-query';
import { useEffect, useState } from 'react';
import { useSearchParams } from 'react-router';

import { PageHeader } from '../../components/PageHeader';
import { StatusBadge } from '../../components/StatusBadge';
import { errorMessage } from '../../lib/errors';
import { listSources, sourceKeys, type SourceType } from '../../lib/sources';
import { Notice } from '../shared';
import { landingSource, summarize, toneFor } from './rules';
import { SourceAuthPanel } from './SourceAuthPanel';
import { SourceChannelsPanel } from './SourceChannelsPanel';
import { SourceManagementPanel } from './SourceManagementPanel';

export function SourcesPage() {
  const sources = useQuery({ queryKey: sourceKeys.list, queryFn: listSources, refetchInterval: 2_000 });
  const [params, setParams] = useSearchParams();
  const [active, setActive] = useState<SourceType | null>(null);
  const list = sources.data ?? [];

  // The landing tab is chosen once, from the first list that names a source.
  useEffect(() => {
    if (active === null && list.length > 0) setActive(landingSource(list, params.get('source')));
  }, [active, list, params]);

  const open = (sourceType: SourceType) => {
    setActive(sourceType);
    setParams({ source: sourceType.toLowerCase() }, { replace: true });
  };

  const current = list.find((source) => source.sourceType === active);
  return (
    <>
      <PageHeader
        eyebrow="LOCAL SOURCES"
        title="Signal sources"
        description="Connect the messaging accounts Tessarine reads signals from. Every source feeds the same local pipeline."
      />
      {sources.isPending ? <p className="status-line" role="status">Loading sources…</p> : null}
      {sources.isError ? <Notice text={errorMessage(sources.error)} className="screen-notice" /> : null}
      {list.length > 0 ? (
        <div className="source-tabs" role="tablist" aria-label="Signal sources">
          {list.map((source) => (
            <button
              key={source.sourceType}
              type="button"
              role="tab"
              aria-selected={source.sourceType === active}
              className={`source-tab${source.sourceType === active ? ' is-active' : ''}`}
              onClick={() => open(source.sourceType)}
            >
              <span>{source.label}</span>
              <StatusBadge label={summarize(source)} tone={toneFor(source)} />
            </button>
          ))}
        </div>
      ) : null}
      {current ? <SourceAuthPanel key={current.sourceType} source={current} /> : null}
      {current?.authorization.state === 'READY' ? (
        <>
          <SourceChannelsPanel key={`channels-${current.sourceType}`} sourceType={current.sourceType} label={current.label} />
          <SourceManagementPanel key={`management-${current.sourceType}`} sourceType={current.sourceType} label={current.label} />
        </>
      ) : null}
      <p className="section-note">
        No message, verification code, password, API hash, access token or session file is sent to the cloud or stored in browser storage.
      </p>
    </>
  );
}
