// The photographer's screens, loaded on demand as one piece: guests opening a gallery never
// download them.
export { AdminRoot } from "./AdminRoot";
export { EventPage } from "./EventPage";
