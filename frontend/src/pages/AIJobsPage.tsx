import { AIJobsPanel } from "../components/AIJobsPanel";
import { TagSuggestionsReview } from "../components/TagSuggestionsReview";
import { AIPeersNotice } from "../components/AIPeersNotice";

const NEEDS = {
  inference_server: "the CLIP analysis and the tag recommendations work from simpler local image features",
  ollama: "descriptions and auto-tagging cannot run",
  whisper: "subtitles cannot be made from speech",
};

export function AIJobsPage() {
  return (
    <section className="page">
      <h1>AI jobs</h1>
      <AIPeersNotice needs={NEEDS} />
      <AIJobsPanel />
      <TagSuggestionsReview />
    </section>
  );
}
