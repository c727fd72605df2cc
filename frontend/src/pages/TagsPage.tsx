import { FormEvent, ReactNode, useState } from "react";
import { Link } from "react-router-dom";
import { api } from "../lib/api";
import type { Tag, TagCategory, TagGroup } from "../lib/types";
import { useApi } from "../lib/useApi";
import { InlineError, useNotices } from "../components/Notices";
import { TagChip } from "../components/TagChip";
import { startsOpen, tagSections, ungroupedTags } from "../lib/tagLayout";

// Tags by category and group; create, rename, recolour, regroup and delete.
export function TagsPage() {
  const categories = useApi<TagCategory[]>("/api/tag-categories");
  const groups = useApi<TagGroup[]>("/api/tag-groups");
  const tags = useApi<Tag[]>("/api/tags");
  const [find, setFind] = useState("");
  const { showError } = useNotices();
  const reloadAll = () => {
    categories.reload();
    groups.reload();
    tags.reload();
  };

  async function run(label: string, call: () => Promise<unknown>) {
    try {
      await call();
      reloadAll();
    } catch (err) {
      showError(err, label);
    }
  }

  const wanted = find.trim().toLowerCase();
  const shown = (list: Tag[]) => (wanted ? list.filter((t) => t.name.toLowerCase().includes(wanted)) : list);
  const allGroups = groups.data ?? [];
  const ungrouped = shown(ungroupedTags(tags.data ?? [], allGroups));
  // While searching, groups without a matching tag step aside.
  const sections = tagSections(categories.data ?? [], allGroups).map((section) => ({
    ...section,
    groups: section.groups.filter((g) => !wanted || shown(g.tags ?? []).length > 0),
  }));

  return (
    <section className="page">
      <h1>Tags</h1>
      <InlineError error={categories.error ?? groups.error ?? tags.error} />
      <div className="forms-row">
        <NameForm label="New tag" onSubmit={(name) => run("Create tag", () => api.post("/api/tags", { name }))} />
        <NameForm label="New group" onSubmit={(name) => run("Create group", () => api.post("/api/tag-groups", { name }))} />
        <NameForm
          label="New category"
          onSubmit={(name) => run("Create category", () => api.post("/api/tag-categories", { name }))}
        />
        <input type="search" aria-label="Find a tag" placeholder="Find a tag" value={find} onChange={(e) => setFind(e.target.value)} />
      </div>
      <section className="tag-group" aria-label="Ungrouped tags" data-testid="ungrouped-tags">
        <h2>Ungrouped tags</h2>
        {/* Until the tags are read there is nothing to say about them. */}
        {tags.data && <TagList tags={ungrouped} groups={allGroups} run={run} />}
      </section>
      {sections.map((section) => {
        const { category, groups: list } = section;
        if ((!category || wanted) && list.length === 0) return null;
        return (
          <div key={category?.id ?? "none"} className="tag-category" data-built-in={section.builtIn}>
            <h2>
              {category?.color && <span className="swatch" style={{ background: category.color }} aria-hidden="true" />}
              {category?.name ?? "Groups without category"}
              {section.builtIn && <span className="meta"> (built in)</span>}
              {category && (
                <button
                  type="button"
                  className="link-button"
                  onClick={() => run("Delete category", () => api.del(`/api/tag-categories/${category.id}`))}
                >
                  delete category
                </button>
              )}
            </h2>
            {list.map((group) => (
              <details
                key={`${group.id}-${wanted ? "find" : "all"}`}
                className="tag-group"
                data-testid="tag-group"
                open={startsOpen(section, group, !!wanted)}
              >
                <summary>
                  {group.name} <span className="meta">{(group.tags ?? []).length}</span>
                </summary>
                <div className="inline-form">
                  <select
                    aria-label={`Category of ${group.name}`}
                    value={group.category_id ?? 0}
                    onChange={(e) =>
                      run("Move group", () => api.put(`/api/tag-groups/${group.id}`, { category_id: Number(e.target.value) }))
                    }
                  >
                    <option value={0}>no category</option>
                    {(categories.data ?? []).map((c) => (
                      <option key={c.id} value={c.id}>
                        {c.name}
                      </option>
                    ))}
                  </select>
                  <button type="button" className="link-button" onClick={() => run("Delete group", () => api.del(`/api/tag-groups/${group.id}`))}>
                    delete group
                  </button>
                </div>
                <TagList tags={shown(group.tags ?? [])} groups={allGroups} run={run} />
              </details>
            ))}
          </div>
        );
      })}
    </section>
  );
}

function TagList({
  tags,
  groups,
  run,
}: {
  tags: Tag[];
  groups: TagGroup[];
  run: (label: string, call: () => Promise<unknown>) => void;
}) {
  if (tags.length === 0) return <p className="meta">No tags.</p>;
  return (
    <ul className="tag-table">
      {tags.map((tag) => (
        <li key={tag.id}>
          <Link to={`/?tags=${tag.id}`}>
            <TagChip tag={tag} />
          </Link>
          {tag.media_count !== undefined && <span className="meta">{tag.media_count}</span>}
          <input
            type="color"
            aria-label={`Colour of ${tag.name}`}
            value={tag.color ?? "#607080"}
            onChange={(e) => run("Tag colour", () => api.put(`/api/tags/${tag.id}`, { color: e.target.value }))}
          />
          <select
            aria-label={`Group of ${tag.name}`}
            value={tag.tag_group_id ?? 0}
            onChange={(e) => run("Move tag", () => api.put(`/api/tags/${tag.id}`, { tag_group_id: Number(e.target.value) }))}
          >
            <option value={0}>no group</option>
            {groups.map((g) => (
              <option key={g.id} value={g.id}>
                {g.name}
              </option>
            ))}
          </select>
          <button
            type="button"
            className="link-button"
            onClick={() => {
              const name = window.prompt("New name", tag.name);
              if (name) run("Rename tag", () => api.put(`/api/tags/${tag.id}`, { name }));
            }}
          >
            rename
          </button>
          <button
            type="button"
            className="link-button"
            onClick={() => window.confirm(`Delete the tag "${tag.name}"?`) && run("Delete tag", () => api.del(`/api/tags/${tag.id}`))}
          >
            delete
          </button>
        </li>
      ))}
    </ul>
  );
}

// `children`: more fields of the new object, between the name and the button.
export function NameForm({ label, onSubmit, children }: { label: string; onSubmit: (name: string) => void; children?: ReactNode }) {
  const [name, setName] = useState("");
  const submit = (event: FormEvent) => {
    event.preventDefault();
    if (!name.trim()) return;
    onSubmit(name.trim());
    setName("");
  };
  return (
    <form className="inline-form" onSubmit={submit}>
      <input aria-label={label} placeholder={label} value={name} onChange={(e) => setName(e.target.value)} />
      {children}
      <button type="submit">Create</button>
    </form>
  );
}
