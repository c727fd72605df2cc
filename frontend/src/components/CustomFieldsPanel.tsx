import { useEffect, useState } from "react";
import { Link } from "react-router-dom";
import { errorText } from "../lib/api";
import { fieldValues, FieldValue, hasValue, setFieldValue, valueProblem, valueText } from "../lib/customFields";
import { useLoaded } from "../lib/useApi";
import { ErrorLine, InlineError } from "./Notices";

// The custom fields of one object with their values, each set or cleared on
// its own.
export function CustomFieldsPanel({ objectType, objectId }: { objectType: string; objectId: number }) {
  const values = useLoaded(() => fieldValues(objectType, objectId), `${objectType}/${objectId}`);
  const list = values.data ?? [];
  return (
    <section className="custom-fields" aria-label="Custom fields">
      <h2>Custom fields</h2>
      <InlineError error={values.error} />
      {values.data && list.length === 0 && (
        <p className="meta">
          No field is defined for media items. <Link to="/custom-fields">Define one</Link>.
        </p>
      )}
      {list.length > 0 && (
        <dl className="field-values">
          {list.map((v) => (
            <FieldRow key={v.field_id} value={v} objectType={objectType} objectId={objectId} onSaved={values.reload} />
          ))}
        </dl>
      )}
    </section>
  );
}

function FieldRow({
  value,
  objectType,
  objectId,
  onSaved,
}: {
  value: FieldValue;
  objectType: string;
  objectId: number;
  onSaved: () => void;
}) {
  const stored = value.value ?? "";
  const [draft, setDraft] = useState(stored);
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  useEffect(() => setDraft(stored), [stored]);
  const label = `Value of ${value.name}`;

  async function store(text: string) {
    const problem = valueProblem(value.field_type, text);
    if (problem) return setError(problem);
    setBusy(true);
    try {
      await setFieldValue(value.field_id, objectType, objectId, text);
      setError("");
      onSaved();
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  }

  return (
    <div data-testid="custom-field" data-field={value.name}>
      <dt>{value.name}</dt>
      <dd>
        <span data-testid="custom-field-value" className={hasValue(value) ? undefined : "meta"}>
          {hasValue(value) ? valueText(value) : "not set"}
        </span>
        <span className="inline-form">
          <FieldInput type={value.field_type} label={label} value={draft} onChange={setDraft} />
          <button type="button" disabled={busy || draft === stored} onClick={() => store(draft)}>
            Set
          </button>
          <button type="button" disabled={busy || !hasValue(value)} onClick={() => store("")}>
            Clear
          </button>
        </span>
        <ErrorLine text={error} />
      </dd>
    </div>
  );
}

function FieldInput({ type, label, value, onChange }: { type: string; label: string; value: string; onChange: (v: string) => void }) {
  if (type === "bool")
    return (
      <select aria-label={label} value={value} onChange={(e) => onChange(e.target.value)}>
        <option value="">not set</option>
        <option value="true">yes</option>
        <option value="false">no</option>
      </select>
    );
  const inputType = type === "number" ? "number" : type === "date" ? "date" : "text";
  return <input aria-label={label} type={inputType} value={value} onChange={(e) => onChange(e.target.value)} />;
}
