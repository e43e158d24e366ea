import { useEffect } from "react";

/** The window title of the page as it is served (index.html). */
export const PAGE_TITLE = "Brimvalent — แกลเลอรีงานแต่งสด + ค้นหารูปด้วยใบหน้า";

/**
 * Sets the window title while the calling screen is shown, and puts the page's own title back
 * when it goes, so that a screen without a title of its own never shows a stale one.
 */
export function useDocumentTitle(title: string): void {
  useEffect(() => {
    document.title = title;
  }, [title]);
  useEffect(
    () => () => {
      document.title = PAGE_TITLE;
    },
    [],
  );
}
