import { useQuery, useQueryClient } from '@tanstack/react-query';
import { useEffect, useState, type FormEvent } from 'react';
import { Link } from 'react-router';

import { PageHeader } from '../../components/PageHeader';
import { StatusBadge } from '../../components/StatusBadge';
import { errorMessage } from '../../lib/errors';
import { queryKeys } from '../../lib/keys';
import {
  getRoutingSettings, setRoutingSettings, type RoutingDestinationRequest, type RoutingSettings, type SymbolMapping,
} from '../../lib/routing';
import {
  addableTerminals, addLabel, blankMapping, describe, destinationFor, effectiveVolume, fieldNumber, formFrom,
  formValuesDiffer, lots, needsConfirmation, overrideNumber, problemWith, removeLabel, type RoutingForm,
} from './rules';
import './routing.css';

export const routingPollMs = 5_000;

interface Editing {
  form: RoutingForm;
  builtFrom: RoutingSettings;
  edited: boolean;
}

export function RoutingPage() {
  const client = useQueryClient();
  const settings = useQuery({ queryKey: queryKeys.routingSettings, queryFn: getRoutingSettings, refetchInterval: routingPollMs });
  const answer = settings.data;
  const [editing, setEditing] = useState<Editing | null>(null);
  const [saving, setSaving] = useState(false);
  const [saveError, setSaveError] = useState<string | null>(null);

  // A form without edits follows every new answer; an edited one is kept (see the notice below).
  useEffect(() => {
    if (!answer) return;
    setEditing((current) => {
      if (current === null || (!current.edited && current.builtFrom !== answer)) {
        return { form: formFrom(answer), builtFrom: answer, edited: false };
      }
      return current;
    });
  }, [answer]);

  const change = (update: (form: RoutingForm) => RoutingForm) =>
    setEditing((current) => (current === null ? current : { ...current, form: update(current.form), edited: true }));
  const reload = () => answer && setEditing({ form: formFrom(answer), builtFrom: answer, edited: false });

  const enabled = answer?.enabled === true;
  const form = editing?.form;
  const problem = form ? problemWith(form) : null;
  const changedUnderneath = editing !== null && answer !== undefined && editing.edited && formValuesDiffer(editing.builtFrom, answer);

  async function save(event: FormEvent) {
    event.preventDefault();
    if (!form || saving || problemWith(form) !== null) return;
    setSaving(true);
    setSaveError(null);
    try {
      const saved = await setRoutingSettings(form);
      client.setQueryData(queryKeys.routingSettings, saved);
      setEditing({ form: formFrom(saved), builtFrom: saved, edited: false });
    } catch (cause) {
      setSaveError(errorMessage(cause));
    } finally {
      setSaving(false);
    }
  }

  return (
    <>
      <PageHeader
        eyebrow="EXECUTION CONTROL"
        title="Local routing"
        description="Configure the fail-closed path from normalized signals to every broker terminal you copy to."
        action={<StatusBadge label={enabled ? 'Routing enabled' : 'Routing disabled'} tone={enabled ? 'warn' : 'neutral'} />}
      />
      <div className="notice routing-notice">
        <span className="notice-marker" aria-hidden="true">
          !
        </span>
        <p>
          <strong>Automatic execution control.</strong> Enabling this page allows future valid signals to enter the command
          queue of every enabled destination. Existing signals are never routed retroactively.
        </p>
      </div>
      {settings.isPending ? <p role="status" className="status-line">Loading routing settings…</p> : null}
      {settings.isError ? <p role="alert" className="form-error">{errorMessage(settings.error)}</p> : null}
      {changedUnderneath ? (
        <div className="notice notice-error routing-changed" role="alert">
          <span className="notice-marker" aria-hidden="true">
            !
          </span>
          <span>Routing settings changed in the agent while you were editing.</span>
          <button type="button" className="secondary-button" onClick={reload}>
            Reload settings
          </button>
        </div>
      ) : null}
      {form && answer ? (
        <form className="routing-form" onSubmit={(event) => void save(event)}>
          {/* Nothing can be changed while a save is under way: its answer rebuilds the form, and a
              switch turned off meanwhile would silently flip back on. */}
          <fieldset className="routing-fields" disabled={saving}>
            <GateCard form={form} answer={answer} change={change} />
            <DestinationsCard form={form} answer={answer} change={change} />
            <MappingsCard form={form} change={change} />
          </fieldset>
          {problem !== null ? <p role="alert" className="form-error">{problem}</p> : null}
          {saveError !== null ? <p role="alert" className="form-error">{saveError}</p> : null}
          <div className="routing-save">
            <button type="submit" className="primary-button" disabled={saving || problem !== null}>
              {saving ? 'Saving…' : 'Save routing settings'}
            </button>
          </div>
        </form>
      ) : null}
      <p className="section-note">
        Percentage-risk sizing remains unavailable until the authenticated EA supplies durable equity, tick-value, and
        symbol-contract snapshots.
      </p>
    </>
  );
}

type Change = (update: (form: RoutingForm) => RoutingForm) => void;

// A number field that shows what the user typed while the form holds its value: an emptied
// field holds 0 (or null) without putting a 0 in front of the next keystroke.
interface NumberInputProps {
  value: number | null;
  min?: number;
  max?: number;
  step: number | 'any';
  required?: boolean;
  placeholder?: string;
  label?: string;
  parse?: (text: string) => number | null;
  onValue: (value: number | null) => void;
}

// A number field that keeps what is being typed ("0." or "") while the form holds its value.
function NumberInput(props: NumberInputProps) {
  const parse = props.parse ?? fieldNumber;
  const [text, setText] = useState(props.value === null ? '' : String(props.value));
  const shown = Object.is(parse(text), props.value) ? text : props.value === null ? '' : String(props.value);
  return (
    <input
      type="number"
      value={shown}
      min={props.min}
      max={props.max}
      step={props.step}
      required={props.required}
      placeholder={props.placeholder}
      aria-label={props.label}
      onChange={(event) => {
        setText(event.target.value);
        props.onValue(parse(event.target.value));
      }}
    />
  );
}

function NumberField({ label, hint, ...input }: Omit<NumberInputProps, 'label'> & { label: string; hint?: string }) {
  return (
    <label className="routing-field">
      <span className="routing-field-label">{label}</span>
      <NumberInput {...input} />
      {hint ? <span className="routing-hint">{hint}</span> : null}
    </label>
  );
}

function GateCard({ form, answer, change }: { form: RoutingForm; answer: RoutingSettings; change: Change }) {
  return (
    <section className="panel routing-card">
      <div className="routing-card-head">
        <div>
          <h2>Routing gate</h2>
          <p>Terminal presence, freshness, symbol mapping, and duplicate guards are checked again for every signal.</p>
        </div>
        <label className="routing-toggle">
          <input
            type="checkbox"
            checked={form.enabled}
            onChange={(event) => {
              const on = event.target.checked;
              change((current) => ({ ...current, enabled: on, confirmation: null }));
            }}
          />
          <span>Enabled</span>
        </label>
      </div>
      <div className="routing-grid">
        <NumberField
          label="Base fixed volume"
          value={form.fixedVolume}
          min={0.001}
          max={1000}
          step={0.001}
          hint="lots, before each destination's multiplier"
          onValue={(value) => change((current) => ({ ...current, fixedVolume: value ?? 0 }))}
        />
        <NumberField
          label="Maximum signal age"
          value={form.maxSignalAgeSeconds}
          min={5}
          max={600}
          step={1}
          hint="seconds"
          onValue={(value) => change((current) => ({ ...current, maxSignalAgeSeconds: value ?? 0 }))}
        />
      </div>
      <div className="routing-safety">
        <label className="routing-check">
          <input
            type="checkbox"
            checked={form.requireStopLoss}
            onChange={(event) => {
              const on = event.target.checked;
              change((current) => ({ ...current, requireStopLoss: on }));
            }}
          />
          <span>
            Require a stop loss
            <small>
              An entry that names no stop is refused. Turning this off lets a results post that reads as a side beside a symbol
              reach the terminal unprotected.
            </small>
          </span>
        </label>
        <NumberField
          label="Default partial close"
          value={form.partialCloseFraction}
          min={0.05}
          max={0.95}
          step={0.05}
          hint="share closed when an instruction names no percentage"
          onValue={(value) => change((current) => ({ ...current, partialCloseFraction: value ?? 0 }))}
        />
      </div>
      {needsConfirmation(form, answer) ? (
        <label className="routing-confirm">
          <span>
            Type <strong>{answer.enableConfirmation}</strong> to confirm
          </span>
          <input
            type="text"
            required
            autoComplete="off"
            spellCheck={false}
            value={form.confirmation ?? ''}
            onChange={(event) => {
              const typed = event.target.value;
              change((current) => ({ ...current, confirmation: typed }));
            }}
          />
        </label>
      ) : null}
    </section>
  );
}

function DestinationsCard({ form, answer, change }: { form: RoutingForm; answer: RoutingSettings; change: Change }) {
  const addable = addableTerminals(form, answer);
  const setRow = (index: number, update: (row: RoutingDestinationRequest) => RoutingDestinationRequest) =>
    change((current) => ({
      ...current,
      destinations: current.destinations.map((row, at) => (at === index ? update(row) : row)),
    }));
  return (
    <section className="panel routing-card">
      <h2>Destinations</h2>
      <p>
        Every enabled destination receives its own copy of each routed signal. The multiplier scales the base fixed volume for
        that account; set an absolute volume only where a broker needs a size the multiplier cannot express. Switching a
        destination off keeps its symbol overrides and its trade history.
      </p>
      {form.destinations.length === 0 ? (
        <p className="routing-empty">
          No destinations yet. Add a connected terminal below, or connect one under <Link to="/terminals">MetaTrader connection</Link>.
        </p>
      ) : null}
      {form.destinations.map((row, index) => {
        const shown = describe(row, answer);
        const inherited = form.fixedVolume * row.volumeMultiplier;
        return (
          <div key={row.destinationId ?? `new-${row.terminalId}`} className={`destination-row${row.enabled ? '' : ' off'}`}>
            <div className="destination-head">
              <input
                type="checkbox"
                aria-label={`Copy signals to ${shown.label}`}
                checked={row.enabled}
                onChange={(event) => {
                  const on = event.target.checked;
                  setRow(index, (current) => ({ ...current, enabled: on }));
                }}
              />
              <div className="destination-name">
                <strong>{shown.label}</strong>
                <span>{shown.detail}</span>
              </div>
              <StatusBadge label={shown.connected ? 'connected' : 'offline'} tone={shown.connected ? 'good' : 'warn'} />
              {row.destinationId === null ? (
                <button
                  type="button"
                  className="icon-button"
                  aria-label={`Remove ${shown.label}`}
                  onClick={() => change((current) => ({ ...current, destinations: current.destinations.filter((_, at) => at !== index) }))}
                >
                  ×
                </button>
              ) : null}
            </div>
            <div className="destination-fields">
              <NumberField
                label="Volume multiplier"
                value={row.volumeMultiplier}
                min={0.01}
                max={100}
                step={0.01}
                required
                onValue={(value) => setRow(index, (current) => ({ ...current, volumeMultiplier: value ?? 0 }))}
              />
              <NumberField
                label="Volume override"
                value={row.fixedVolume}
                min={0.001}
                max={1000}
                step={0.001}
                placeholder={`${lots(inherited)} inherited`}
                parse={overrideNumber}
                onValue={(value) => setRow(index, (current) => ({ ...current, fixedVolume: value }))}
              />
              <div className="destination-trades">
                <span>Will trade</span>
                <strong>{lots(effectiveVolume(row, form.fixedVolume))} lots</strong>
              </div>
            </div>
          </div>
        );
      })}
      <div className="destination-available">
        <p>
          {addable.length > 0
            ? 'Terminals this agent knows about that are not destinations yet:'
            : 'Every terminal this agent knows about is already a destination.'}
        </p>
        {addable.map((terminal) => (
          <button
            key={terminal.id}
            type="button"
            className="secondary-button"
            onClick={() => change((current) => ({ ...current, destinations: [...current.destinations, destinationFor(terminal)] }))}
          >
            {addLabel(terminal)}
          </button>
        ))}
      </div>
    </section>
  );
}

const volumeColumns = [
  ['volumeMin', 'Min'],
  ['volumeMax', 'Max'],
  ['volumeStep', 'Step'],
] as const;

function MappingsCard({ form, change }: { form: RoutingForm; change: Change }) {
  const setMapping = (index: number, update: Partial<SymbolMapping>) =>
    change((current) => ({
      ...current,
      mappings: current.mappings.map((mapping, at) => (at === index ? { ...mapping, ...update } : mapping)),
    }));
  return (
    <section className="panel routing-card">
      <div className="routing-card-head">
        <div>
          <h2>Broker symbol mappings</h2>
          <p>Volume is rounded down to the configured broker step. The EA performs the final live broker validation.</p>
        </div>
        <button type="button" className="secondary-button" onClick={() => change((current) => ({ ...current, mappings: [...current.mappings, blankMapping()] }))}>
          Add mapping
        </button>
      </div>
      {form.mappings.length > 0 ? (
        // One header row names the columns, so each row's fields can use the width for the values.
        <table className="mapping-table">
          <colgroup>
            <col />
            <col />
            <col className="mapping-number-column" />
            <col className="mapping-number-column" />
            <col className="mapping-number-column" />
            <col className="mapping-remove-column" />
          </colgroup>
          <thead>
            <tr>
              <th scope="col">Provider</th>
              <th scope="col">Broker symbol</th>
              <th scope="col">Min</th>
              <th scope="col">Max</th>
              <th scope="col">Step</th>
              <th scope="col">
                <span className="visually-hidden">Remove</span>
              </th>
            </tr>
          </thead>
          <tbody>
            {form.mappings.map((mapping, index) => (
              <tr key={index} className="mapping-row">
                <td>
                  <input type="text" required aria-label="Provider" placeholder="XAUUSD" value={mapping.providerSymbol} onChange={(event) => setMapping(index, { providerSymbol: event.target.value })} />
                </td>
                <td>
                  <input type="text" required aria-label="Broker symbol" placeholder="XAUUSD.a" value={mapping.brokerSymbol} onChange={(event) => setMapping(index, { brokerSymbol: event.target.value })} />
                </td>
                {volumeColumns.map(([key, label]) => (
                  <td key={key} className="mapping-number">
                    <NumberInput label={label} value={mapping[key]} step="any" required onValue={(value) => setMapping(index, { [key]: value ?? 0 })} />
                  </td>
                ))}
                <td>
                  <button
                    type="button"
                    className="icon-button mapping-remove"
                    aria-label={removeLabel(mapping)}
                    onClick={() => change((current) => ({ ...current, mappings: current.mappings.filter((_, at) => at !== index) }))}
                  >
                    ×
                  </button>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      ) : null}
    </section>
  );
}
