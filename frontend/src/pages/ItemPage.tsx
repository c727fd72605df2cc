import { useCallback, useEffect, useRef, useState } from "react";
import { useNavigate, useParams, useSearchParams } from "react-router-dom";
import { startTimeFrom } from "../lib/aiSearch";
import { api, errorText } from "../lib/api";
import { containerName, fileNameOf, formatDate, formatDuration, formatSize, titleOf } from "../lib/format";
import { ColorLabelSelect } from "../components/ColorLabelSelect";
import type { MediaItem } from "../lib/types";
import { knownItem } from "../lib/knownItems";
import { useApi } from "../lib/useApi";
import { InlineError, useNotices } from "../components/Notices";
import { Stars } from "../components/Stars";
import { VideoPlayer } from "../components/VideoPlayer";
import { PhotoView, usePhotoSource } from "../components/PhotoView";
import { PhotoViewer } from "../components/PhotoViewer";
import { TagEditor } from "../components/TagEditor";
import { PersonEditor } from "../components/PersonEditor";
import { FaceScanItemButton } from "../components/FaceScanItemButton";
import { ItemTools } from "../components/ItemTools";
import { ItemRemake } from "../components/ItemRemake";
import { ItemGroups } from "../components/ItemGroups";
import { ImageAnalysisPanel } from "../components/ImageAnalysisPanel";
import { AnalyseItemButton } from "../components/AIJobsPanel";
import { TagSuggestionsReview } from "../components/TagSuggestionsReview";
import { Marker, MarkersPanel } from "../components/MarkersPanel";
import { MarkerSuggestionsReview } from "../components/MarkerSuggestionsReview";
import type { MarkerSuggestion } from "../lib/markerSuggestions";
import { useChanges } from "../components/UndoRedo";
import { history } from "../lib/history";
import { ArrowLeft, Check, ChevronLeft, ChevronRight, Heart, ThumbsDown, ThumbsUp } from "lucide-react";
import { Icon } from "../components/Icon";
import { CustomFieldsPanel } from "../components/CustomFieldsPanel";
import { currentListing, rememberLastItem, Step, stepFrom, stepWithin } from "../lib/listing";

// Each item gets a fresh view: the player, the forms and their drafts start
// anew when the previous or next item replaces this one.
export function ItemPage() {
  const { id } = useParams();
  return <ItemView key={id} />;
}

function ItemView() {
  const id = Number(useParams().id);
  const { data: detail, error, reload } = useApi<MediaItem>(Number.isInteger(id) ? `/api/media/${id}` : null);
  const item = detail && { ...detail, trickplay_path: detail.trickplay_path ?? knownItem(id)?.trickplay_path ?? null };
  const navigate = useNavigate();
  const { showError, showInfo } = useNotices();
  const [thumbs, setThumbs] = useState<number | null>(null);
  // When a conversion to MP4 replaced the file (0: not in this view).
  const [converted, setConverted] = useState(0);
  const [currentTime, setCurrentTime] = useState(0);
  const [search, setSearch] = useSearchParams();
  const startAt = startTimeFrom(search);
  const isVideoItem = item?.media_type === "video";
  const viewing = search.get("view") === "full" && !!item && !isVideoItem;
  const photo = usePhotoSource(detail ?? ({ id, path: "", original_name: "" } as MediaItem));
  const setViewing = (open: boolean) =>
    setSearch(
      (params) => {
        if (open) params.set("view", "full");
        else params.delete("view");
        return params;
      },
      { replace: !open },
    );
  const markers = useApi<Marker[]>(isVideoItem ? `/api/media/${id}/markers` : null);
  const markerSuggestions = useApi<MarkerSuggestion[]>(isVideoItem ? `/api/ai/suggestions/markers/${id}` : null);
  const seek = useRef<((time: number) => void) | null>(null);
  const photoOpener = useRef<HTMLButtonElement>(null);
  const [tagsGeneration, setTagsGeneration] = useState(0);
  const refresh = useCallback(() => {
    reload();
    setTagsGeneration((g) => g + 1);
  }, [reload]);
  useChanges(refresh);
  useEffect(() => {
    if (Number.isInteger(id)) rememberLastItem(id);
  }, [id]);

  // The previous and next item of the listing the user came from; the step
  // replaces this page in the history, so Back returns to the listing.
  const listing = currentListing();
  const canStep = (step: Step) => Number.isInteger(id) && stepWithin(listing, id, step) !== null;
  async function step(direction: Step) {
    try {
      const target = await stepFrom(id, direction);
      // The full-size view stays open from photo to photo.
      if (target !== null) navigate(`/media/${target}${viewing ? "?view=full" : ""}`, { replace: true });
    } catch (err) {
      showError(err, direction < 0 ? "Previous item" : "Next item");
    }
  }

  async function addMarkerAt(time: number) {
    try {
      await api.post(`/api/media/${id}/markers`, { timestamp_start: Math.round(time * 100) / 100 });
      markers.reload();
    } catch (err) {
      showError(err, "Add marker");
    }
  }

  async function act<T>(label: string, call: () => Promise<T>, after?: (v: T) => void, journal?: string) {
    try {
      const value = await call();
      if (journal) history.recordServer(journal);
      after?.(value);
      reload();
    } catch (err) {
      showError(err, label);
    }
  }

  const setRating = (rating: number) => act("Rating", () => api.put(`/api/media/${id}/rating`, { rating }), undefined, "the rating");
  const toggleFavorite = () => act("Favourite", () => api.post(`/api/media/${id}/favorite`), undefined, "the favourite mark");

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      const target = event.target as HTMLElement;
      if (target.closest("input, textarea, select, [role=slider]") || event.ctrlKey || event.metaKey || event.altKey) return;
      if (event.key === "Escape") navigate(-1);
      else if (event.key === "ArrowLeft" && canStep(-1)) void step(-1);
      else if (event.key === "ArrowRight" && canStep(1)) void step(1);
      else if (event.key === "f") toggleFavorite();
      else if (/^[0-5]$/.test(event.key) && !event.altKey) setRating(Number(event.key));
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  });

  if (!Number.isInteger(id)) return <p className="inline-error">This address does not name a media item.</p>;
  if (error) return <InlineError error={error} />;
  if (!item) return <p className="meta">Loading…</p>;

  const isVideo = item.media_type === "video";
  return (
    <article className="item">
      <div className="item-head">
        <button type="button" className="link-button" onClick={() => navigate(-1)} title="Back (Esc)">
          <Icon icon={ArrowLeft} /> Back
        </button>
        <h1>{titleOf(item)}</h1>
        {listing && (canStep(-1) || canStep(1)) && (
          <nav className="item-steps" aria-label="Listing">
            <button type="button" disabled={!canStep(-1)} onClick={() => step(-1)} title="Previous item (←)" aria-label="Previous item">
              <Icon icon={ChevronLeft} /> Previous
            </button>
            <button type="button" disabled={!canStep(1)} onClick={() => step(1)} title="Next item (→)" aria-label="Next item">
              Next <Icon icon={ChevronRight} />
            </button>
          </nav>
        )}
      </div>
      <div className="item-body">
        <div className="item-media">
          {isVideo ? (
            <VideoPlayer
              // A conversion replaces the file, under a new name or (an MP4 with
              // sound the browser lacks) under its own with new codecs.
              key={`${item.path}|${item.codec_video ?? ""}|${item.codec_audio ?? ""}`}
              item={item}
              fresh={converted}
              onConverted={() => {
                setConverted(Date.now());
                reload();
              }}
              onTime={setCurrentTime}
              markers={markers.data ?? []}
              seekRef={seek}
              onAddMarker={addMarkerAt}
              startAt={startAt}
              suggestions={markerSuggestions.data ?? []}
            />
          ) : (
            <>
              {photo.failed ? (
                <p className="inline-error" role="alert">
                  This photo cannot be shown in the browser, neither as it is nor as the server renders it.
                </p>
              ) : (
                <PhotoView src={photo.src} alt={titleOf(item)} onOpen={() => setViewing(true)} onFailed={photo.onFailed} opener={photoOpener} />
              )}
              {viewing && !photo.failed && (
                <PhotoViewer
                  src={photo.src}
                  title={titleOf(item)}
                  canStep={canStep}
                  onStep={(direction) => void step(direction)}
                  onClose={() => setViewing(false)}
                  onFailed={photo.onFailed}
                  returnTo={() => photoOpener.current}
                />
              )}
            </>
          )}
          <div className="item-actions">
            <button
              type="button"
              onClick={() =>
                act("External player", () => api.post(`/api/media/${id}/play`), () =>
                  showInfo(isVideo ? "Opened in the external player." : "Opened in the image viewer."),
                )
              }
            >
              {isVideo ? "Play in external player" : "Open in image viewer"}
            </button>
            {isVideo && (
              <button
                type="button"
                onClick={() =>
                  act(
                    "Cover",
                    () => api.post(`/api/media/${id}/snapshot`, { timestamp: currentTime }),
                    () => showInfo(`Cover set from ${formatDuration(currentTime)}.`),
                  )
                }
              >
                Use current frame as cover
              </button>
            )}
          </div>
        </div>
        <aside className="item-side">
          <section className="marks" aria-label="Marks">
            <Stars value={item.rating} onChange={setRating} />
            <button type="button" aria-pressed={item.favorite} onClick={toggleFavorite} title="Favourite (f)">
              <Icon icon={Heart} filled={item.favorite} /> Favourite
            </button>
            <button
              type="button"
              aria-pressed={item.organized}
              onClick={() => act("Organised", () => api.post(`/api/media/${id}/organized`), undefined, "the organised mark")}
            >
              {item.organized ? <><Icon icon={Check} /> Organised</> : "Organised?"}
            </button>
            <span className="thumbs">
              <button
                type="button"
                aria-label="Thumbs up"
                title="Thumbs up"
                onClick={() => act("Thumbs up", () => api.post<{ thumbs_up: number }>(`/api/media/${id}/thumbs-up`), (r) => setThumbs(r.thumbs_up))}
              >
                <Icon icon={ThumbsUp} />
              </button>
              <button
                type="button"
                aria-label="Thumbs down"
                title="Thumbs down"
                onClick={() => act("Thumbs down", () => api.post<{ thumbs_up: number }>(`/api/media/${id}/thumbs-down`), (r) => setThumbs(r.thumbs_up))}
              >
                <Icon icon={ThumbsDown} />
              </button>
              {thumbs !== null && <span title="Thumbs up in total">{thumbs}</span>}
            </span>
            <label>
              Colour label
              <ColorLabelSelect
                value={item.color_label ?? ""}
                emptyText="none"
                onChange={(label) => act("Colour label", () => api.put(`/api/media/${id}/color-label`, { color_label: label || null }))}
              />
            </label>
          </section>
          {isVideo && (
            <MarkersPanel
              mediaId={id}
              markers={markers.data ?? []}
              error={markers.error}
              currentTime={currentTime}
              onChanged={markers.reload}
              onSeek={(t) => seek.current?.(t)}
            />
          )}
          {isVideo && (
            <MarkerSuggestionsReview
              suggestions={markerSuggestions.data}
              error={markerSuggestions.error}
              onChanged={() => {
                markerSuggestions.reload();
                markers.reload();
              }}
              onSeek={(t) => seek.current?.(t)}
            />
          )}
          <TagEditor key={tagsGeneration} mediaId={id} />
          <PersonEditor mediaId={id} />
          <FaceScanItemButton mediaId={id} />
          <ItemTools item={item} onChanged={reload} />
          <ItemRemake item={item} onChanged={reload} />
          <ItemGroups mediaId={id} />
          <ImageAnalysisPanel item={item} onChanged={reload} />
          <AnalyseItemButton mediaId={id} isVideo={isVideo} />
          <TagSuggestionsReview mediaId={id} onChanged={refresh} />
          <CustomFieldsPanel key={id} objectType="media" objectId={id} />
          <Details item={item} changes={tagsGeneration} onSaved={reload} />
        </aside>
      </div>
    </article>
  );
}

// The item's notes: the detail leaves them out, the details read for a
// selection hold them.
async function notesOf(id: number): Promise<string> {
  const [detail] = await api.post<{ notes: string | null }[]>("/api/bulk/details", { media_ids: [id] });
  return detail?.notes ?? "";
}

// `changes` counts the changes made elsewhere (a bulk edit, an undo), after
// which the stored notes are read again.
function Details({ item, changes, onSaved }: { item: MediaItem; changes: number; onSaved: () => void }) {
  const [fields, setFields] = useState({ notes: "", language: item.language ?? "", rights: item.rights ?? "", publisher: item.publisher ?? "" });
  const [error, setError] = useState<unknown>(null);
  const [saved, setSaved] = useState(false);
  const [notesRead, setNotesRead] = useState(false);
  useEffect(() => {
    let current = true;
    notesOf(item.id)
      .then((notes) => {
        if (!current) return;
        setFields((f) => ({ ...f, notes }));
        setNotesRead(true);
      })
      .catch((err) => current && setError(err));
    return () => void (current = false);
  }, [item.id, changes]);

  async function save() {
    setSaved(false);
    try {
      const body: Record<string, string> = { language: fields.language, rights: fields.rights, publisher: fields.publisher };
      // Only once the stored notes are in the field: an empty field then clears them.
      if (notesRead) body.notes = fields.notes;
      await api.put(`/api/media/${item.id}`, body);
      setError(null);
      setSaved(true);
      onSaved();
    } catch (err) {
      setError(err);
    }
  }

  const rows: [string, string][] = [
    ["Original name", item.original_name],
    ["File on disk", fileNameOf(item.path)],
    ["Path", item.path],
    ["Type", item.media_type],
    ["Size", formatSize(item.file_size)],
    ["Duration", item.duration_seconds ? formatDuration(item.duration_seconds) : ""],
    ["Resolution", item.resolution ?? ""],
    ["Codec", item.codec_video ?? ""],
    ["Container", containerName(item.container, item.path)],
    ["Taken", formatDate(item.date_created)],
    ["Added", formatDate(item.created_at)],
    ["Plays", String(item.play_count)],
    ["Code", item.chiffre],
  ];
  return (
    <section className="details" aria-label="Details">
      <h2>Details</h2>
      <dl>
        {rows
          .filter(([, v]) => v)
          .map(([k, v]) => (
            <div key={k}>
              <dt>{k}</dt>
              <dd>{v}</dd>
            </div>
          ))}
      </dl>
      <label>
        Notes
        <textarea
          value={fields.notes}
          data-testid="item-notes"
          placeholder="No notes yet"
          onChange={(e) => setFields({ ...fields, notes: e.target.value })}
        />
      </label>
      {(["language", "rights", "publisher"] as const).map((key) => (
        <label key={key}>
          {key[0].toUpperCase() + key.slice(1)}
          <input value={fields[key]} onChange={(e) => setFields({ ...fields, [key]: e.target.value })} />
        </label>
      ))}
      <button type="button" onClick={save}>
        Save details
      </button>
      {saved && <span className="meta"> Saved.</span>}
      {error !== null && <p className="inline-error" role="alert">{errorText(error)}</p>}
    </section>
  );
}
