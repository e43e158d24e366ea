// How numbers, sizes and dates are written on every screen: the Thai locale throughout (its
// calendar shows the Buddhist-era year).

const THAI = "th-TH";
const number_format = new Intl.NumberFormat(THAI);
const event_date_format = new Intl.DateTimeFormat(THAI, { day: "numeric", month: "long", year: "numeric" });
const taken_at_format = new Intl.DateTimeFormat(THAI, {
  day: "numeric",
  month: "short",
  hour: "2-digit",
  minute: "2-digit",
});

/** A count with the Thai locale's digit grouping (12,345). */
export function format_number(n: number): string {
  return number_format.format(n);
}

const KB = 1024;
const MB = 1024 ** 2;
const GB = 1024 ** 3;

/** A byte count in the largest binary unit it reaches: "1.5 MB", "2 KB", "500 B". */
export function format_bytes(n: number): string {
  if (!Number.isFinite(n)) return "—";
  if (n >= GB) return `${(n / GB).toFixed(1)} GB`;
  if (n >= MB) return `${(n / MB).toFixed(1)} MB`;
  if (n >= KB) return `${(n / KB).toFixed(0)} KB`;
  return `${n} B`;
}

const ISO_DATE = /^(\d{4})-(\d{2})-(\d{2})$/;

/**
 * The event's date as the Thai long date ("14 กุมภาพันธ์ 2568"). The administrator types the
 * date freely, so anything that is not a real calendar date in ISO form is shown as typed.
 */
export function format_event_date(text: string | null | undefined): string | undefined {
  if (!text) return undefined;
  const m = ISO_DATE.exec(text);
  if (!m) return text;
  const [y, mo, d] = [Number(m[1]), Number(m[2]), Number(m[3])];
  // Local midnight of that day; a date such as 2025-02-30 would roll over into March, so it is
  // checked against what was asked for.
  const date = new Date(2000, 0, 1);
  date.setFullYear(y, mo - 1, d);
  if (date.getFullYear() !== y || date.getMonth() !== mo - 1 || date.getDate() !== d) return text;
  return event_date_format.format(date);
}

/** A capture time in milliseconds as day, short month and time ("1 มิ.ย. 14:30"). */
export function format_taken_at(ms: number | null | undefined): string | undefined {
  if (ms === null || ms === undefined || !Number.isFinite(ms)) return undefined;
  return taken_at_format.format(new Date(ms));
}

/** The couple as one line: the names that are given, joined by " ♥ " ("" when neither is). */
export function couple_names(partner_a: string, partner_b: string): string {
  return [partner_a, partner_b].filter((name) => name !== "").join(" ♥ ");
}
