import { useState } from "react";
import { RotateCcw, Trash2 } from "lucide-react";
import { api, errorText } from "../lib/api";
import { countText, formatDate, formatSize, purgeText } from "../lib/format";
import { announceChange } from "../lib/history";
import { useApi } from "../lib/useApi";
import { Icon } from "../components/Icon";
import { InlineError, useNotices } from "../components/Notices";
import { ConfirmDialog } from "../components/ConfirmDialog";

interface TrashItem {
  id: number;
  chiffre: string;
  original_name: string;
  display_title: string | null;
  media_type: string;
  path: string;
  file_size: number;
  thumb_path: string | null;
  deleted_at: string;
  auto_purge_at: string;
  original_path: string;
}

// The trash: items wait here until their purge date; restore, delete for good
// (with or without the file on disk), or empty it all.
export function TrashPage() {
  const trash = useApi<TrashItem[]>("/api/trash");
  const [keepFile, setKeepFile] = useState(false);
  const [emptying, setEmptying] = useState(false);
  const [result, setResult] = useState("");
  const [error, setError] = useState("");
  const { showInfo } = useNotices();
  const query = keepFile ? "?keep_file=1" : "";

  async function act(label: string, work: () => Promise<string>) {
    setError("");
    try {
      const text = await work();
      setResult(text);
      showInfo(text);
      trash.reload();
      announceChange();
    } catch (err) {
      setError(`${label}: ${errorText(err)}`);
    }
  }

  const restore = (item: TrashItem) =>
    act("Restore", async () => {
      await api.post(`/api/media/${item.id}/restore`);
      return `Restored ${item.display_title || item.original_name}.`;
    });

  const deleteForGood = (item: TrashItem) => {
    const what = keepFile ? "remove it from the library and keep its file on disk" : `overwrite and remove its file on disk. ${NO_UNDO}`;
    if (!window.confirm(`Delete "${item.display_title || item.original_name}" permanently? This will ${what}.`)) return;
    return act("Delete", async () => {
      await api.del(`/api/media/${item.id}/permanent${query}`);
      return `Deleted ${item.display_title || item.original_name} permanently.`;
    });
  };

  const emptyTrash = () => {
    setEmptying(false);
    return act("Empty the trash", async () => {
      const reply = await api.post<{ deleted: number; failed?: number }>(`/api/trash/empty${query}`);
      const text = `${reply.deleted} item${reply.deleted === 1 ? "" : "s"} deleted.`;
      if (reply.failed) throw new Error(`${text} ${reply.failed} could not be deleted and stay in the trash (the server log names why).`);
      return text;
    });
  };

  const items = trash.data ?? [];
  return (
    <section className="page">
      <h1>Trash</h1>
      <p className="meta">Items in the trash are left out of the library and deleted for good on their purge date.</p>
      <KeepFilesChoice keepFile={keepFile} onChange={setKeepFile} />
      <div className="toolbar">
        <button type="button" className="danger" disabled={!items.length} onClick={() => setEmptying(true)}>
          <Icon icon={Trash2} /> Empty the trash…
        </button>
        {result && !error && <span className="meta">{result}</span>}
      </div>
      {error && (
        <p className="inline-error" role="alert">
          {error}
        </p>
      )}
      <InlineError error={trash.error} />
      {trash.data && items.length === 0 && <p className="meta">The trash is empty.</p>}
      {emptying && (
        <ConfirmDialog
          title={`Empty the trash: delete ${countText(items.length, "item")} for good?`}
          confirmText={`Delete ${countText(items.length, "item")} for good`}
          danger
          onCancel={() => setEmptying(false)}
          onConfirm={emptyTrash}
        >
          <p data-testid="empty-consequence">
            {keepFile
              ? "Their entries leave the library; their files stay on disk, and the next scan leaves them out."
              : `Their files are overwritten and removed from the disk. ${NO_UNDO}`}
          </p>
          <KeepFilesChoice keepFile={keepFile} onChange={setKeepFile} />
        </ConfirmDialog>
      )}
      <table className="plain-table" aria-label="Trash">
        <tbody>
          {items.map((item) => (
            <tr key={item.id} data-testid="trash-item" data-id={item.id}>
              <td>{item.thumb_path ? <img className="trash-thumb" src={`/thumbs/${encodeURIComponent(item.thumb_path)}`} alt="" /> : null}</td>
              <td>
                <div>{item.display_title || item.original_name}</div>
                <div className="meta break">{item.original_path || item.path}</div>
              </td>
              <td className="meta">{formatSize(item.file_size)}</td>
              <td className="meta">
                trashed {formatDate(item.deleted_at)}
                <br />
                {purgeText(item.auto_purge_at, new Date())}
              </td>
              <td>
                <button type="button" onClick={() => restore(item)}>
                  <Icon icon={RotateCcw} /> Restore
                </button>{" "}
                <button type="button" className="danger" onClick={() => deleteForGood(item)}>
                  <Icon icon={Trash2} /> Delete permanently
                </button>
              </td>
            </tr>
          ))}
        </tbody>
      </table>
    </section>
  );
}

const NO_UNDO = "This cannot be undone.";

function KeepFilesChoice({ keepFile, onChange }: { keepFile: boolean; onChange: (keep: boolean) => void }) {
  return (
    <label className="check">
      <input type="checkbox" checked={keepFile} onChange={(e) => onChange(e.target.checked)} />
      Keep the files on disk when deleting (only the library entry goes; otherwise the file is overwritten and removed)
    </label>
  );
}
