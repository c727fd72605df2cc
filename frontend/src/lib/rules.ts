// Rules of a smart collection: every rule must hold. The server reads
// `rule_json` as an array of {field, operator, value}, all texts.

export interface Rule {
  field: string;
  operator: string;
  value: string;
}

export const COLUMN_FIELDS = [
  "rating",
  "duration_seconds",
  "file_size",
  "favorite",
  "organized",
  "media_type",
  "color_label",
  "play_count",
  "date_created",
  "display_title",
  "notes",
  "original_name",
  "language",
] as const;
export const COUNT_FIELDS = ["tag_count", "person_count", "added_days"] as const;
export const FLAG_FIELDS = ["has_tags", "has_persons"] as const;
export const DATE_FIELDS = ["date_range_start", "date_range_end"] as const;
export const OPERATORS = ["equals", "not_equals", "less_than", "greater_than", "contains", "is_empty", "is_not_empty"] as const;
export const COUNT_OPERATORS = ["equals", "not_equals", "less_than", "greater_than"] as const;

// A count of tags or persons also reads "is empty" as none at all.
const COUNTED_FIELDS = ["tag_count", "person_count"];

export function operatorsFor(field: string): readonly string[] {
  if (COUNTED_FIELDS.includes(field)) return [...COUNT_OPERATORS, "is_empty", "is_not_empty"];
  if ((COUNT_FIELDS as readonly string[]).includes(field)) return COUNT_OPERATORS;
  if ((FLAG_FIELDS as readonly string[]).includes(field) || (DATE_FIELDS as readonly string[]).includes(field)) return [];
  return OPERATORS;
}

// A rule on another field starts again from that field's first operator and
// an empty value: an operator of the old field may mean nothing to the new one.
export function ruleForField(field: string): Rule {
  const ops = operatorsFor(field);
  const isFlag = (FLAG_FIELDS as readonly string[]).includes(field);
  return { field, operator: ops[0] ?? "equals", value: isFlag ? "true" : "" };
}

export function needsValue(rule: Rule): boolean {
  return rule.operator !== "is_empty" && rule.operator !== "is_not_empty";
}

// Keeps only rules the server will apply, with every value as text.
export function rulesToJson(rules: Rule[]): string {
  const clean = rules
    .filter((r) => r.field)
    .map((r) => {
      const ops = operatorsFor(r.field);
      const operator = ops.length === 0 ? "equals" : ops.includes(r.operator) ? r.operator : ops[0];
      return { field: r.field, operator, value: needsValue({ ...r, operator }) ? String(r.value) : "" };
    });
  return JSON.stringify(clean);
}

export function rulesFromJson(text: string | null | undefined): Rule[] {
  if (!text) return [];
  try {
    const parsed: unknown = JSON.parse(text);
    if (!Array.isArray(parsed)) return [];
    return parsed
      .filter((r): r is Record<string, unknown> => !!r && typeof r === "object")
      .map((r) => ({ field: String(r.field ?? ""), operator: String(r.operator ?? ""), value: String(r.value ?? "") }));
  } catch {
    return [];
  }
}
