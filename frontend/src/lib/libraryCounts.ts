// The library counts in words, in the order shown. "audios" is left out:
// the library holds only videos and photos, so it is always 0.
const COUNT_LABELS: [string, string][] = [
  ["total", "Items"],
  ["videos", "Videos"],
  ["photos", "Photos"],
  ["favorites", "Favourites"],
  ["organized", "Organised"],
  ["rated", "Rated"],
  ["avg_rating", "Average rating"],
  ["tagged", "Tagged"],
  ["with_persons", "With persons"],
  ["total_tags", "Tags"],
  ["total_persons", "Persons"],
  ["total_pennants", "Pennants"],
];

export function libraryCounts(stats: Record<string, unknown>): { key: string; label: string; value: string }[] {
  return COUNT_LABELS.filter(([key]) => typeof stats[key] === "number").map(([key, label]) => {
    const n = stats[key] as number;
    return { key, label, value: key === "avg_rating" ? (n > 0 ? `${n.toFixed(1)} stars` : "none rated") : String(n) };
  });
}
