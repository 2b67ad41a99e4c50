import { useQueryClient } from '@tanstack/react-query';
import { type FormEvent, useState } from 'react';

import { StatusBadge } from '../../components/StatusBadge';
import { errorMessage } from '../../lib/errors';
import { logoutSource, sourceKeys, type SourceAuthorizationInput, type SourceSummary, submitSourceAuthorization } from '../../lib/sources';
import { Notice } from '../shared';
import { QrCode } from './QrCode';
import { enableHint, readyText, signedOutText, stateBadge, statusLine, storageNote } from './rules';
import { TokenGuide } from './TokenGuide';

// The sign-in step that the source's state calls for. Secrets live only in their field and the
// one call that sends them: they are never cached, stored or written into a text.
export function SourceAuthPanel({ source }: { source: SourceSummary }) {
  const client = useQueryClient();
  const [phone, setPhone] = useState('');
  const [code, setCode] = useState('');
  const [password, setPassword] = useState('');
  const [token, setToken] = useState('');
  const [acknowledged, setAcknowledged] = useState(false);
  const [stepping, setStepping] = useState(false);
  const [signingOut, setSigningOut] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);

  const { label, sourceType, runtime, advisory, authorization } = source;
  const badge = stateBadge(authorization);
  const signedOut = signedOutText(source);
  const enabled = runtime.enabled;

  const refresh = () =>
    Promise.all([
      client.invalidateQueries({ queryKey: sourceKeys.list }),
      client.invalidateQueries({ queryKey: sourceKeys.channels(sourceType) }),
      client.invalidateQueries({ queryKey: sourceKeys.management(sourceType) }),
    ]);

  const submit = async (input: SourceAuthorizationInput) => {
    setStepping(true);
    setFailure(null);
    try {
      await submitSourceAuthorization(sourceType, input);
      setCode('');
      setPassword('');
      setToken('');
      void refresh();
    } catch (cause) {
      setFailure(errorMessage(cause));
    } finally {
      setStepping(false);
    }
  };

  const signOut = async () => {
    setSigningOut(true);
    setFailure(null);
    try {
      await logoutSource(sourceType);
      void refresh();
    } catch (cause) {
      setFailure(errorMessage(cause));
    } finally {
      setSigningOut(false);
    }
  };

  const onSubmit = (input: () => SourceAuthorizationInput) => (event: FormEvent) => {
    event.preventDefault();
    if (!stepping) void submit(input());
  };

  let block = null;
  const state = authorization.state;
  if (state === 'WAITING_FOR_TOKEN' && enabled) {
    block = (
      <>
        <TokenGuide authMode={source.authMode} />
        {advisory ? (
          <label className="acknowledgement">
            <input type="checkbox" checked={acknowledged} onChange={(event) => setAcknowledged(event.target.checked)} />
            <span>
              I understand this may get my {label} account terminated
              <small>Required before a personal account token can be used.</small>
            </span>
          </label>
        ) : null}
        <form className="auth-form" onSubmit={onSubmit(() => ({ kind: 'TOKEN', value: token }))}>
          <label htmlFor="source-token">{label} token</label>
          <div className="auth-controls">
            <input
              id="source-token"
              type="password"
              required
              autoComplete="off"
              spellCheck={false}
              placeholder={source.authMode === 'BOT' ? 'Paste the bot token' : 'Paste the token'}
              value={token}
              onChange={(event) => setToken(event.target.value)}
            />
            <button type="submit" className="primary-button" disabled={stepping || (Boolean(advisory) && !acknowledged)}>
              {stepping ? 'Verifying…' : 'Connect'}
            </button>
          </div>
        </form>
      </>
    );
  } else if (state === 'WAITING_FOR_PHONE_NUMBER' && enabled) {
    block = (
      <div className="auth-row">
        <form className="auth-form" onSubmit={onSubmit(() => ({ kind: 'PHONE_NUMBER', value: phone }))}>
          <label htmlFor="source-phone">Phone number</label>
          <div className="auth-controls">
            <input id="source-phone" type="tel" required autoComplete="tel" placeholder="+8801…" value={phone} onChange={(event) => setPhone(event.target.value)} />
            <button type="submit" className="primary-button" disabled={stepping}>
              Send code
            </button>
          </div>
        </form>
        <button type="button" className="secondary-button" disabled={stepping} onClick={() => void submit({ kind: 'QR_CODE' })}>
          Use QR login
        </button>
      </div>
    );
  } else if (state === 'WAITING_FOR_QR_CONFIRMATION' && 'link' in authorization) {
    block = (
      <div className="qr-block">
        <p>
          Open {label} on your phone, then go to <b>Settings → Devices → Link Desktop Device</b> and scan this code.
        </p>
        <QrCode link={authorization.link} />
        <small>The QR code is temporary and is never persisted by the frontend.</small>
      </div>
    );
  } else if (state === 'WAITING_FOR_CODE') {
    block = (
      <form className="auth-form" onSubmit={onSubmit(() => ({ kind: 'CODE', value: code }))}>
        <label htmlFor="source-code">{label} code</label>
        <div className="auth-controls">
          <input id="source-code" required autoComplete="one-time-code" inputMode="numeric" value={code} onChange={(event) => setCode(event.target.value)} />
          <button type="submit" className="primary-button" disabled={stepping}>
            Verify code
          </button>
        </div>
      </form>
    );
  } else if (state === 'WAITING_FOR_PASSWORD') {
    block = (
      <form className="auth-form" onSubmit={onSubmit(() => ({ kind: 'PASSWORD', value: password }))}>
        <label htmlFor="source-password">Two-step verification password</label>
        <div className="auth-controls">
          <input
            id="source-password"
            type="password"
            required
            autoComplete="current-password"
            value={password}
            onChange={(event) => setPassword(event.target.value)}
          />
          <button type="submit" className="primary-button" disabled={stepping}>
            Verify password
          </button>
        </div>
      </form>
    );
  } else if (state === 'READY') {
    block = (
      <div className="ready-block">
        <p>{readyText(source)}</p>
        <button type="button" className="secondary-button" disabled={signingOut} onClick={() => void signOut()}>
          Sign out of {label}
        </button>
      </div>
    );
  } else if (state === 'FAILED' && 'message' in authorization) {
    block = <Notice text={authorization.message} />;
  } else {
    const line = statusLine(source);
    if (line) block = <p className="status-line" role="status">{line}</p>;
  }

  return (
    <section className="panel source-panel" aria-label={`${label} account`}>
      <header className="source-panel-head">
        <div>
          <h2>{label} account</h2>
          <p className="storage-note">{storageNote(source)}</p>
        </div>
        <StatusBadge label={badge.label} tone={badge.tone} />
      </header>
      {!enabled ? (
        <p className="notice notice-warn">
          <span className="notice-marker" aria-hidden="true">
            !
          </span>
          <span className="notice-text">
            <b>{label} is disabled.</b> {enableHint(source)}
          </span>
        </p>
      ) : null}
      {enabled && advisory && state !== 'READY' ? (
        <p className="notice notice-error">
          <span className="notice-marker" aria-hidden="true">
            !
          </span>
          <span className="notice-text">
            <b>Account risk.</b> {advisory}
          </span>
        </p>
      ) : null}
      {signedOut ? <Notice text={signedOut} /> : null}
      {runtime.diagnostic ? <Notice text={runtime.diagnostic} /> : null}
      {block}
      {failure !== null ? <Notice text={failure} className="step-failure" /> : null}
    </section>
  );
}
