import { FormEvent, useEffect, useState } from "react";
import { api } from "../lib/api";
import type { Tag } from "../lib/types";
import { useApi } from "../lib/useApi";
import { InlineError, useNotices } from "./Notices";
import { TagChip } from "./TagChip";
import { ChevronLeft, ChevronRight, X } from "lucide-react";
import { Icon } from "./Icon";
import { history } from "../lib/history";
import { FlagSelect, useTagChoices } from "./TagSelect";

// Tags of one media item: add (an unknown name creates the tag), remove,
// and move to change their order.
export function TagEditor({ mediaId }: { mediaId: number }) {
  const linked = useApi<Tag[]>(`/api/media/${mediaId}/tags`);
  const choices = useTagChoices();
  const [order, setOrder] = useState<Tag[]>([]);
  const [name, setName] = useState("");
  const { showError } = useNotices();

  useEffect(() => setOrder(linked.data ?? []), [linked.data]);

  async function add(event: FormEvent) {
    event.preventDefault();
    const wanted = name.trim();
    if (!wanted) return;
    try {
      const tag = choices.all.find((t) => t.name.toLowerCase() === wanted.toLowerCase());
      let tagId = tag?.id;
      if (!tagId) {
        const created = await api.post<{ id: number }>("/api/tags", { name: wanted });
        tagId = created.id;
        choices.reload();
      }
      await link(tagId);
      setName("");
    } catch (err) {
      showError(err, "Add tag");
    }
  }

  async function addFlag(id: string) {
    if (!id) return;
    try {
      await link(Number(id));
    } catch (err) {
      showError(err, "Add tag");
    }
  }

  async function link(tagId: number) {
    await api.post(`/api/media/${mediaId}/tags`, { tag_id: tagId });
    history.recordServer("adding a tag");
    linked.reload();
  }

  async function remove(tag: Tag) {
    try {
      await api.del(`/api/media/${mediaId}/tags/${tag.id}`);
      history.recordServer("removing a tag");
      linked.reload();
    } catch (err) {
      showError(err, "Remove tag");
    }
  }

  async function move(index: number, step: number) {
    const next = [...order];
    const [tag] = next.splice(index, 1);
    next.splice(index + step, 0, tag);
    setOrder(next);
    try {
      await api.put(`/api/media/${mediaId}/tags/order`, { tag_ids: next.map((t) => t.id) });
    } catch (err) {
      showError(err, "Reorder tags");
      linked.reload();
    }
  }

  return (
    <section className="tag-editor" aria-label="Tags">
      <h2>Tags</h2>
      <InlineError error={linked.error} />
      <ul className="chip-list" data-testid="item-tags">
        {order.map((tag, index) => (
          <li key={tag.id}>
            <TagChip tag={tag}>
              <button type="button" aria-label={`Move ${tag.name} left`} disabled={index === 0} onClick={() => move(index, -1)}>
                <Icon icon={ChevronLeft} size={12} />
              </button>
              <button
                type="button"
                aria-label={`Move ${tag.name} right`}
                disabled={index === order.length - 1}
                onClick={() => move(index, 1)}
              >
                <Icon icon={ChevronRight} size={12} />
              </button>
              <button type="button" aria-label={`Remove ${tag.name}`} onClick={() => remove(tag)}>
                <Icon icon={X} size={12} />
              </button>
            </TagChip>
          </li>
        ))}
      </ul>
      <form onSubmit={add} className="inline-form">
        <input
          list={`tag-names-${mediaId}`}
          aria-label="New tag"
          placeholder="Add a tag"
          value={name}
          onChange={(e) => setName(e.target.value)}
        />
        {/* The user's own tags; the country flags have a list of their own. */}
        <datalist id={`tag-names-${mediaId}`}>
          {choices.choices.main.map((t) => (
            <option key={t.id} value={t.name} />
          ))}
        </datalist>
        <button type="submit">Add</button>
        <FlagSelect choices={choices.choices} value="" onChange={addFlag} label="Add a country flag" />
      </form>
    </section>
  );
}
