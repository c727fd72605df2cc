import { AIJobsPanel } from "../components/AIJobsPanel";
import { TagSuggestionsReview } from "../components/TagSuggestionsReview";

export function AIJobsPage() {
  return (
    <section className="page">
      <h1>AI jobs</h1>
      <AIJobsPanel />
      <TagSuggestionsReview />
    </section>
  );
}
