import { FormEvent, useState } from "react";
import { api, errorText } from "../lib/api";
import { byName } from "../lib/collate";
import {
  FIELD_TYPE_WORDS,
  FIELD_TYPES,
  listFields,
  OBJECT_TYPE_WORDS,
  OBJECT_TYPES,
  type CustomField,
  type FieldType,
  type ObjectType,
} from "../lib/customFields";
import { useLoaded } from "../lib/useApi";
import { ErrorLine, InlineError } from "../components/Notices";

// The user's own fields for media items, persons, tags, markers and groups.
// The values of a media item's fields are set on the item's page.
export function CustomFieldsPage() {
  const [shown, setShown] = useState<"" | ObjectType>("");
  const fields = useLoaded(() => listFields(shown), `fields-${shown}`);
  const list = byName(fields.data ?? []);
  return (
    <section className="page">
      <h1>Custom fields</h1>
      <p className="meta">
        Extra fields of your own, for example "Location" or "Shot on". A media item's values are set and cleared on its
        page, under "Custom fields".
      </p>
      <NewField onMade={fields.reload} />
      <h2>Fields</h2>
      <label className="inline-form">
        Fields of{" "}
        <select aria-label="Fields of" value={shown} onChange={(e) => setShown(e.target.value as "" | ObjectType)}>
          <option value="">every kind of object</option>
          {OBJECT_TYPES.map((t) => (
            <option key={t} value={t}>
              {OBJECT_TYPE_WORDS[t]}
            </option>
          ))}
        </select>
      </label>
      <InlineError error={fields.error} />
      {fields.data && list.length === 0 && <p className="meta">No field {shown ? `for ${OBJECT_TYPE_WORDS[shown]} ` : ""}yet.</p>}
      <ul className="field-list">
        {list.map((f) => (
          <FieldRow key={f.id} field={f} onDeleted={fields.reload} />
        ))}
      </ul>
    </section>
  );
}

function typeWords(field: CustomField): string {
  const type = FIELD_TYPE_WORDS[field.field_type as FieldType] ?? field.field_type;
  const object = OBJECT_TYPE_WORDS[field.object_type as ObjectType] ?? field.object_type;
  return `${type}, for ${object}`;
}

function FieldRow({ field, onDeleted }: { field: CustomField; onDeleted: () => void }) {
  const [error, setError] = useState("");
  async function remove() {
    if (!window.confirm(`Delete the field "${field.name}" and every value stored in it?`)) return;
    try {
      await api.del(`/api/custom-fields/${field.id}`);
      onDeleted();
    } catch (err) {
      setError(errorText(err));
    }
  }
  return (
    <li data-testid="field-row" data-name={field.name}>
      <strong className="break">{field.name}</strong> <span className="meta">{typeWords(field)}</span>{" "}
      <button type="button" className="link-button" onClick={remove}>
        delete
      </button>
      <ErrorLine text={error} />
    </li>
  );
}

function NewField({ onMade }: { onMade: () => void }) {
  const [name, setName] = useState("");
  const [fieldType, setFieldType] = useState<FieldType>("text");
  const [objectType, setObjectType] = useState<ObjectType>("media");
  const [error, setError] = useState("");
  const [made, setMade] = useState("");

  async function submit(event: FormEvent) {
    event.preventDefault();
    const wanted = name.trim();
    if (!wanted) return setError("Give the field a name.");
    try {
      await api.post("/api/custom-fields", { name: wanted, field_type: fieldType, object_type: objectType });
      setMade(`Field "${wanted}" added.`);
      setError("");
      setName("");
      onMade();
    } catch (err) {
      setError(errorText(err));
    }
  }

  return (
    <form className="inline-form" onSubmit={submit} aria-label="New field">
      <input aria-label="Field name" placeholder="Field name" value={name} onChange={(e) => setName(e.target.value)} />
      <WordSelect label="Type" value={fieldType} values={FIELD_TYPES} words={FIELD_TYPE_WORDS} onChange={setFieldType} />
      <WordSelect label="For" value={objectType} values={OBJECT_TYPES} words={OBJECT_TYPE_WORDS} onChange={setObjectType} />
      <button type="submit">Add field</button>
      {made && !error && (
        <span className="meta" role="status">
          {made}
        </span>
      )}
      <ErrorLine text={error} />
    </form>
  );
}

// One of a fixed list of values, each offered in words.
function WordSelect<T extends string>({
  label,
  value,
  values,
  words,
  onChange,
}: {
  label: string;
  value: T;
  values: readonly T[];
  words: Record<T, string>;
  onChange: (v: T) => void;
}) {
  return (
    <label>
      {label}{" "}
      <select value={value} onChange={(e) => onChange(e.target.value as T)}>
        {values.map((v) => (
          <option key={v} value={v}>
            {words[v]}
          </option>
        ))}
      </select>
    </label>
  );
}
