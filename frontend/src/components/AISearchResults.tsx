import { useEffect, useState } from "react";
import { Link } from "react-router-dom";
import { MessageSquareQuote } from "lucide-react";
import { api } from "../lib/api";
import { aiSearchHint, aiSearchPath, anyTranscript, type AISearchMode, type TranscriptMatch, transcriptHitLink } from "../lib/aiSearch";
import { formatDuration } from "../lib/format";
import type { MediaItem } from "../lib/types";
import { MediaCard } from "./MediaCard";
import { InlineError } from "./Notices";
import { Icon } from "./Icon";

type Reply = { mode: "semantic"; items: MediaItem[] } | { mode: "transcript"; hits: TranscriptMatch[] };

// The library grid while the search box is in an AI mode. A refusal (no
// consent, no model) shows the server's own words instead of an empty grid.
export function AISearchResults({ mode, q }: { mode: AISearchMode; q: string }) {
  const [reply, setReply] = useState<Reply | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [loading, setLoading] = useState(false);
  const [transcripts, setTranscripts] = useState<boolean | null>(null);
  const path = aiSearchPath({ mode, q });

  useEffect(() => {
    setReply(null);
    setError(null);
    if (!path) return;
    let current = true;
    setLoading(true);
    const asked = mode === "semantic"
      ? api.get<MediaItem[]>(path).then((items): Reply => ({ mode, items: items ?? [] }))
      : api.get<TranscriptMatch[]>(path).then((hits): Reply => ({ mode: "transcript", hits: hits ?? [] }));
    asked
      .then(async (r) => {
        if (r.mode === "transcript" && r.hits.length === 0 && transcripts !== true) {
          const any = await anyTranscript((p) => api.get<unknown[] | null>(p)).catch(() => null);
          if (current) setTranscripts(any);
        }
        if (current) setReply(r);
      })
      .catch((err: unknown) => current && setError(err))
      .finally(() => current && setLoading(false));
    return () => {
      current = false;
    };
  }, [path, mode]);

  const empty = !reply || (reply.mode === "semantic" ? reply.items.length === 0 : reply.hits.length === 0);
  return (
    <div data-testid="ai-search" data-mode={mode}>
      {loading && <p className="meta">Searching…</p>}
      <InlineError error={error} />
      {!loading && !error && empty && (!path || reply) && <p className="meta" data-testid="ai-search-hint">{aiSearchHint(mode, q, transcripts)}</p>}
      {reply?.mode === "semantic" && reply.items.length > 0 && (
        <>
          <p className="meta">Best matches first.</p>
          <div className="grid" data-testid="media-grid">
            {reply.items.map((item, index) => (
              <div key={item.id} className="ranked-card" data-testid="semantic-hit">
                <span className="rank-badge" title="Rank by similarity">
                  #{index + 1}
                </span>
                <MediaCard item={item} />
              </div>
            ))}
          </div>
        </>
      )}
      {reply?.mode === "transcript" && reply.hits.length > 0 && (
        <ul className="transcript-hits">
          {reply.hits.map((hit, index) => (
            <li key={index} data-testid="transcript-hit">
              {hit.thumb_path && <img src={`/thumbs/${encodeURIComponent(hit.thumb_path)}`} alt="" loading="lazy" />}
              <div>
                <Link to={transcriptHitLink(hit)}>
                  <strong>{hit.media_title || `Item ${hit.media_id}`}</strong> at {formatDuration(hit.start_seconds)}
                </Link>
                <div className="cue-text">
                  <Icon icon={MessageSquareQuote} /> {hit.text}
                </div>
              </div>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
