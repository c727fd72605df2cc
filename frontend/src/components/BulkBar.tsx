import { useCallback, useState } from "react";
import { Link } from "react-router-dom";
import {
  Archive,
  Check,
  FileDown,
  FileText,
  FileUp,
  ListOrdered,
  Lock,
  LockOpen,
  NotebookPen,
  PenLine,
  Sparkles,
  Star,
  Tag as TagIcon,
  Trash2,
  X,
} from "lucide-react";
import { analyseItems } from "../lib/aiJobs";
import { startFilenameAnalysis } from "../lib/faces";
import { api, errorText } from "../lib/api";
import { download } from "../lib/download";
import { countText } from "../lib/format";
import { announceChange, changeSource, history } from "../lib/history";
import { addToGroup, removeFromGroup } from "../lib/groups";
import type { MediaGroup, MediaItem, Studio } from "../lib/types";
import { useApi } from "../lib/useApi";
import { ColorLabelSelect } from "./ColorLabelSelect";
import { Icon } from "./Icon";
import { useNotices } from "./Notices";
import { RenameDialog } from "./RenameDialog";
import { useChanges } from "./UndoRedo";
import { useBusy } from "../lib/useAction";
import { TagSelect, useTagChoices } from "./TagSelect";

interface MediaDetail {
  id: number;
  rating: number | null;
  color_label: string | null;
  studio_id: number | null;
  notes: string | null;
  tags: { id: number; name: string }[] | null;
}

const BULK_SOURCE = "bulk";

const plural = countText;

// The yes-or-no marks the bar sets on every selected item.
const FLAGS: { label: string; member: "favorite" | "organized"; icon?: typeof Check }[] = [
  { label: "Favourite", member: "favorite" },
  { label: "Organised", member: "organized", icon: Check },
];

// Groups ids by a previous value, so one bulk call per value puts them back.
function byValue<T>(details: MediaDetail[], pick: (d: MediaDetail) => T): Map<T, number[]> {
  const groups = new Map<T, number[]>();
  for (const d of details) groups.set(pick(d), [...(groups.get(pick(d)) ?? []), d.id]);
  return groups;
}

// The bar over the grid while cards are selected: one change for all of them,
// with the counts the server answers; bulk changes it makes can be undone
// from the header while this tab is open.
export function BulkBar({ items, onClear }: { items: MediaItem[]; onClear: () => void }) {
  const ids = items.map((i) => i.id);
  const tags = useTagChoices();
  const studios = useApi<Studio[]>("/api/studios");
  const [tagId, setTagId] = useState("");
  const task = useBusy();
  const { busy, error, setError } = task;
  const [result, setResult] = useState("");
  const [renaming, setRenaming] = useState(false);
  const groups = useApi<MediaGroup[]>("/api/groups");
  const [groupId, setGroupId] = useState("");
  const [addedTo, setAddedTo] = useState<MediaGroup | null>(null);
  const [notes, setNotes] = useState("");
  const { showInfo } = useNotices();
  // An undo, a redo or a restore elsewhere makes the last result stale.
  useChanges(
    useCallback((event: Event) => {
      if (changeSource(event) !== BULK_SOURCE) setResult("");
    }, []),
  );

  function run(label: string, work: () => Promise<string>) {
    return task.run(async () => {
      const text = await work();
      setResult(text);
      showInfo(text);
      announceChange(BULK_SOURCE);
    }, label);
  }

  const details = () => api.post<MediaDetail[]>("/api/bulk/details", { media_ids: ids });

  const tagName = (id: number) =>
    [...tags.choices.main, ...tags.choices.flags.flatMap((g) => g.tags)].find((t) => t.id === id)?.name ?? `#${id}`;

  function tag() {
    const id = Number(tagId);
    if (!id) return setError("Choose a tag first.");
    return run("Tag", async () => {
      const before = await details();
      const lacking = before.filter((d) => !(d.tags ?? []).some((t) => t.id === id)).map((d) => d.id);
      const reply = await api.post<{ tagged: number }>("/api/bulk/tag", { media_ids: ids, tag_id: id });
      history.recordLocal({
        label: `tag "${tagName(id)}" on ${plural(ids.length, "item")}`,
        undo: async () => void (await api.post("/api/bulk/untag", { media_ids: lacking, tag_id: id })),
        redo: async () => void (await api.post("/api/bulk/tag", { media_ids: lacking, tag_id: id })),
      });
      return `Tagged ${plural(reply.tagged, "item")} with "${tagName(id)}".`;
    });
  }

  function untag() {
    const id = Number(tagId);
    if (!id) return setError("Choose a tag first.");
    return run("Untag", async () => {
      const reply = await api.post<{ removed: number }>("/api/bulk/untag", { media_ids: ids, tag_id: id });
      return `Removed "${tagName(id)}" from ${plural(reply.removed, "item")}.`;
    });
  }

  // A change of one column, undoable by putting back each item's old value.
  function setColumn<T>(label: string, route: string, member: string, value: T, old: (d: MediaDetail) => T) {
    return run(label, async () => {
      const before = await details();
      const reply = await api.post<{ updated: number }>(route, { media_ids: ids, [member]: value });
      history.recordLocal({
        label: `${label.toLowerCase()} of ${plural(ids.length, "item")}`,
        undo: async () => {
          for (const [previous, group] of byValue(before, old))
            await api.post(route, { media_ids: group, [member]: previous ?? (member === "color_label" ? "" : previous) });
        },
        redo: async () => void (await api.post(route, { media_ids: ids, [member]: value })),
      });
      return `${label}: ${plural(reply.updated, "item")} updated.`;
    });
  }

  // A flag of the items set or cleared, undoable by putting back each item's own.
  function setFlag(label: string, member: "favorite" | "organized", on: boolean) {
    const route = `/api/bulk/${member}`;
    return run(label, async () => {
      const was = new Map(items.map((i) => [i.id, i[member]]));
      const reply = await api.post<{ updated: number }>(route, { media_ids: ids, [member]: on });
      history.recordLocal({
        label: `${label.toLowerCase()} of ${plural(ids.length, "item")}`,
        undo: async () => {
          for (const flag of [true, false]) {
            const group = ids.filter((id) => was.get(id) === flag);
            if (group.length) await api.post(route, { media_ids: group, [member]: flag });
          }
        },
        redo: async () => void (await api.post(route, { media_ids: ids, [member]: on })),
      });
      return `${label} ${on ? "set on" : "cleared from"} ${plural(reply.updated, "item")}.`;
    });
  }

  function addToChosenGroup() {
    const group = (groups.data ?? []).find((g) => String(g.id) === groupId);
    if (!group) return setError("Choose a group first.");
    return run("Group", async () => {
      const added = await addToGroup(group.id, ids);
      history.recordLocal({
        label: `adding ${plural(added.length, "item")} to "${group.name}"`,
        undo: () => removeFromGroup(group.id, added),
        redo: async () => void (await addToGroup(group.id, added)),
      });
      groups.reload();
      setAddedTo(group);
      const already = ids.length - added.length;
      return `Added ${plural(added.length, "item")} to "${group.name}"${already ? ` (${plural(already, "item")} already in it)` : ""}.`;
    });
  }

  function trash() {
    if (!window.confirm(`Move ${plural(ids.length, "item")} to the trash?`)) return;
    return run("Trash", async () => {
      const reply = await api.post<{ trashed: number }>("/api/bulk/trash", { media_ids: ids });
      history.recordLocal({
        label: `trash of ${plural(ids.length, "item")}`,
        undo: async () => void (await api.post("/api/bulk/restore", { media_ids: ids })),
        redo: async () => void (await api.post("/api/bulk/trash", { media_ids: ids })),
      });
      onClear();
      return `${plural(reply.trashed, "item")} moved to the trash.`;
    });
  }

  // One request per item: the counts say how many went through.
  async function each(label: string, path: (id: number) => string, done: string) {
    return run(label, async () => {
      const failures: string[] = [];
      for (const id of ids) {
        try {
          await api.post(path(id));
        } catch (err) {
          failures.push(`#${id}: ${errorText(err)}`);
        }
      }
      const ok = ids.length - failures.length;
      if (failures.length) throw new Error(`${ok} of ${ids.length} ${done}; ${failures.join("; ")}`);
      return `${plural(ok, "item")} ${done}.`;
    });
  }

  function dechiffre() {
    return run("Dechiffre", async () => {
      const reply = await api.post<{ media_id?: number; id?: number; status?: string; error?: string }[]>(
        "/api/media/batch-dechiffre",
        { media_ids: ids, all: false },
      );
      const list = reply ?? [];
      const failed = list.filter((r) => r.error);
      const text = `${plural(list.length - failed.length, "item")} given back their names`;
      if (failed.length) throw new Error(`${text}; ${failed.map((r) => `#${r.media_id ?? r.id}: ${r.error}`).join("; ")}`);
      return `${text}.`;
    });
  }

  return (
    <div className="bulk-bar" role="toolbar" aria-label="Selection">
      <strong data-testid="selection-count">{plural(ids.length, "item")} selected</strong>
      <button type="button" onClick={onClear} title="Clear the selection (Esc)">
        <Icon icon={X} /> Clear
      </button>
      <span className="bulk-group">
        <Icon icon={TagIcon} />
        <TagSelect
          choices={tags.choices}
          label="Tag for the selection"
          flagLabel="Country flag for the selection"
          value={tagId}
          onChange={setTagId}
        />
        <button type="button" disabled={busy} onClick={tag}>
          Tag
        </button>
        <button type="button" disabled={busy} onClick={untag}>
          Untag
        </button>
      </span>
      <label className="bulk-group">
        <Icon icon={Star} />
        <select
          aria-label="Rating for the selection"
          value=""
          disabled={busy}
          onChange={(e) => e.target.value !== "" && setColumn("Rating", "/api/bulk/rate", "rating", Number(e.target.value), (d) => d.rating ?? 0)}
        >
          <option value="">rate…</option>
          {[0, 1, 2, 3, 4, 5].map((n) => (
            <option key={n} value={n}>
              {n === 0 ? "no rating" : plural(n, "star")}
            </option>
          ))}
        </select>
      </label>
      {FLAGS.map(({ label, member, icon }) => (
        <span key={member} className="bulk-group">
          <button type="button" disabled={busy} onClick={() => setFlag(label, member, true)}>
            {icon && <Icon icon={icon} />} {label}
          </button>
          <button type="button" disabled={busy} onClick={() => setFlag(label, member, false)}>
            Not {label.toLowerCase()}
          </button>
        </span>
      ))}
      <span className="bulk-group">
        <input aria-label="Notes for the selection" placeholder="notes…" value={notes} onChange={(e) => setNotes(e.target.value)} />
        <button
          type="button"
          disabled={busy}
          title="Replace the notes of every selected item (empty: clear them)"
          onClick={() => setColumn("Notes", "/api/bulk/notes", "notes", notes, (d) => d.notes ?? "")}
        >
          <Icon icon={NotebookPen} /> {notes ? "Set notes" : "Clear notes"}
        </button>
      </span>
      <span className="bulk-group">
        <Icon icon={ListOrdered} />
        <select aria-label="Group for the selection" value={groupId} onChange={(e) => setGroupId(e.target.value)}>
          <option value="">group…</option>
          {(groups.data ?? []).map((g) => (
            <option key={g.id} value={g.id}>
              {g.name}
            </option>
          ))}
        </select>
        <button type="button" disabled={busy || !groupId} onClick={addToChosenGroup}>
          Add to group
        </button>
        {addedTo && <Link to={`/groups/${addedTo.id}`}>Open “{addedTo.name}”</Link>}
      </span>
      <label className="bulk-group">
        Colour
        <ColorLabelSelect
          value=""
          emptyText="label…"
          onChange={(label) => setColumn("Colour label", "/api/bulk/color-label", "color_label", label, (d) => d.color_label ?? "")}
        />
      </label>
      <label className="bulk-group">
        Studio
        <select
          aria-label="Studio for the selection"
          value=""
          disabled={busy}
          onChange={(e) =>
            e.target.value !== "" &&
            setColumn("Studio", "/api/bulk/studio", "studio_id", e.target.value === "none" ? null : Number(e.target.value), (d) => d.studio_id)
          }
        >
          <option value="">studio…</option>
          <option value="none">no studio</option>
          {(studios.data ?? []).map((s) => (
            <option key={s.id} value={s.id}>
              {s.name}
            </option>
          ))}
        </select>
      </label>
      <button type="button" disabled={busy} onClick={() => setRenaming(true)}>
        <Icon icon={PenLine} /> Rename…
      </button>
      <button
        type="button"
        disabled={busy}
        onClick={() => run("ZIP export", async () => `Saved ${await download("POST", "/api/export/zip", "mavlet-export.zip", { ids })}.`)}
      >
        <Icon icon={Archive} /> ZIP
      </button>
      <button type="button" disabled={busy} onClick={() => each("Chiffre", (id) => `/api/media/${id}/chiffre`, "renamed to their code")}>
        <Icon icon={Lock} /> Chiffre
      </button>
      <button type="button" disabled={busy} onClick={dechiffre}>
        <Icon icon={LockOpen} /> Dechiffre
      </button>
      <button type="button" disabled={busy} onClick={() => each("XMP write", (id) => `/api/media/${id}/xmp-sidecar`, "with a sidecar written")}>
        <Icon icon={FileDown} /> Write XMP
      </button>
      <button type="button" disabled={busy} onClick={() => each("XMP import", (id) => `/api/media/${id}/xmp-import`, "read from their sidecar")}>
        <Icon icon={FileUp} /> Import XMP
      </button>
      <button type="button" disabled={busy} onClick={() => run("Analysis", async () => (await analyseItems(ids)).message)}>
        <Icon icon={Sparkles} /> Analyse
      </button>
      <button
        type="button"
        disabled={busy}
        title="Read ages, countries and persons from the original file names"
        onClick={() =>
          run("Filename analysis", async () => {
            await startFilenameAnalysis(ids);
            return "The file names are being read; the task list shows the progress.";
          })
        }
      >
        <Icon icon={FileText} /> Read names
      </button>
      <button type="button" className="danger" disabled={busy} onClick={trash}>
        <Icon icon={Trash2} /> Trash
      </button>
      {busy && <span className="meta">working…</span>}
      {result && !error && (
        <span className="meta" data-testid="bulk-result">
          {result}
        </span>
      )}
      {error && (
        <span className="inline-error" role="alert">
          {error}
        </span>
      )}
      {tags.error !== null && tags.error !== undefined && <span className="inline-error">Tags: {errorText(tags.error)}</span>}
      {renaming && (
        <RenameDialog
          items={items}
          onClose={() => setRenaming(false)}
          onDone={(text) => {
            setRenaming(false);
            setResult(text);
            announceChange(BULK_SOURCE);
          }}
        />
      )}
    </div>
  );
}
