import { FormEvent, useState } from "react";
import { api } from "../lib/api";
import { countText } from "../lib/format";
import {
  COLUMN_FIELDS,
  COUNT_FIELDS,
  DATE_FIELDS,
  FLAG_FIELDS,
  needsValue,
  operatorsFor,
  Rule,
  rulesFromJson,
  ruleForField,
  rulesToJson,
} from "../lib/rules";
import type { MediaItem } from "../lib/types";
import { useApi } from "../lib/useApi";
import { MediaCard } from "../components/MediaCard";
import { InlineError, useNotices } from "../components/Notices";
import { CalendarDays, X } from "lucide-react";
import { Icon } from "../components/Icon";

interface Collection {
  id: number;
  name: string;
  rule_json: string;
  icon: string | null;
}

interface BuiltinCollection {
  name: string;
  icon: string;
  count: number;
}

const ALL_FIELDS = [...COLUMN_FIELDS, ...COUNT_FIELDS, ...FLAG_FIELDS, ...DATE_FIELDS];

export function CollectionsPage() {
  const builtin = useApi<BuiltinCollection[]>("/api/collections/builtin");
  const smart = useApi<Collection[]>("/api/collections");
  const [open, setOpen] = useState<{ title: string; path: string } | null>(null);
  const media = useApi<MediaItem[]>(open?.path ?? null);
  const { showError } = useNotices();

  return (
    <section className="page">
      <h1>Collections</h1>
      <InlineError error={builtin.error} />
      <ul className="collection-list">
        {(builtin.data ?? []).map((c) => (
          <li key={c.name}>
            <button type="button" onClick={() => setOpen({ title: c.name, path: `/api/collections/builtin/${encodeURIComponent(c.name)}/media` })}>
              {c.icon} {c.name} <span className="meta">{c.count}</span>
            </button>
          </li>
        ))}
        <li>
          <button type="button" onClick={() => setOpen({ title: "Memories", path: "/api/memories" })}>
            <Icon icon={CalendarDays} size={14} /> Memories
          </button>
        </li>
      </ul>
      <h2>Smart collections</h2>
      <InlineError error={smart.error} />
      <ul className="collection-list">
        {(smart.data ?? []).map((c) => (
          <li key={c.id}>
            <button type="button" onClick={() => setOpen({ title: c.name, path: `/api/collections/${c.id}/media` })}>
              {c.icon} {c.name} <span className="meta">{countText(rulesFromJson(c.rule_json).length, "rule")}</span>
            </button>
            <button
              type="button"
              className="link-button"
              onClick={() =>
                window.confirm(`Delete the collection "${c.name}"?`) &&
                api.del(`/api/collections/${c.id}`).then(smart.reload, (err) => showError(err, "Delete collection"))
              }
            >
              delete
            </button>
          </li>
        ))}
      </ul>
      <RuleEditor onSaved={smart.reload} />
      {open && (
        <div className="collection-media">
          <h2>{open.title}</h2>
          <InlineError error={media.error} />
          {media.data && media.data.length === 0 && <p className="meta">Empty.</p>}
          <div className="grid">
            {(media.data ?? []).map((item) => (
              <MediaCard key={item.id} item={item} />
            ))}
          </div>
        </div>
      )}
    </section>
  );
}

function RuleEditor({ onSaved }: { onSaved: () => void }) {
  const [name, setName] = useState("");
  const [icon, setIcon] = useState("");
  const [rules, setRules] = useState<Rule[]>([{ field: "rating", operator: "greater_than", value: "3" }]);
  const [error, setError] = useState<unknown>(null);

  const change = (index: number, patch: Partial<Rule>) =>
    setRules(rules.map((r, i) => (i === index ? { ...r, ...patch } : r)));

  async function save(event: FormEvent) {
    event.preventDefault();
    if (!name.trim()) {
      setError(new Error("Give the collection a name."));
      return;
    }
    try {
      await api.post("/api/collections", { name: name.trim(), rule_json: rulesToJson(rules), icon: icon || null });
      setName("");
      setError(null);
      onSaved();
    } catch (err) {
      setError(err);
    }
  }

  return (
    <form className="rule-editor" onSubmit={save} aria-label="New smart collection">
      <h3>New smart collection (all rules must hold)</h3>
      <div className="inline-form">
        <input aria-label="Collection name" placeholder="Name" value={name} onChange={(e) => setName(e.target.value)} />
        <input aria-label="Icon" placeholder="Icon" size={3} value={icon} onChange={(e) => setIcon(e.target.value)} />
      </div>
      {rules.map((rule, index) => {
        const ops = operatorsFor(rule.field);
        const isFlag = (FLAG_FIELDS as readonly string[]).includes(rule.field);
        return (
          <div key={index} className="inline-form">
            <select aria-label="Field" value={rule.field} onChange={(e) => change(index, ruleForField(e.target.value))}>
              {ALL_FIELDS.map((f) => (
                <option key={f} value={f}>
                  {f.replace(/_/g, " ")}
                </option>
              ))}
            </select>
            {ops.length > 0 && (
              <select aria-label="Operator" value={rule.operator} onChange={(e) => change(index, { operator: e.target.value })}>
                {ops.map((o) => (
                  <option key={o} value={o}>
                    {o.replace(/_/g, " ")}
                  </option>
                ))}
              </select>
            )}
            {isFlag ? (
              <select aria-label="Value" value={rule.value} onChange={(e) => change(index, { value: e.target.value })}>
                <option value="true">yes</option>
                <option value="false">no</option>
              </select>
            ) : (
              needsValue(rule) && (
                <input aria-label="Value" value={rule.value} onChange={(e) => change(index, { value: e.target.value })} />
              )
            )}
            <button type="button" aria-label="Remove rule" onClick={() => setRules(rules.filter((_, i) => i !== index))}>
              <Icon icon={X} size={12} />
            </button>
          </div>
        );
      })}
      <button type="button" onClick={() => setRules([...rules, { field: "media_type", operator: "equals", value: "video" }])}>
        Add rule
      </button>
      <button type="submit">Save collection</button>
      <InlineError error={error} />
    </form>
  );
}
