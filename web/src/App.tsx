import { lazy, Suspense } from "react";
import { Navigate, useLocation } from "react-router";
import { AnimatePresence, motion } from "motion/react";
import { useMotionDistance } from "@/lib/motion";
import { strip_tunnel_prefix } from "@/lib/tunnel";
import { match_route, type RouteMatch } from "@/routes";
import { LandingPage } from "@/screens/LandingPage";
import { GuestGallery } from "@/screens/guest/GuestGallery";
import { ScreenSpinner } from "@/components/ui/spinner";

// The photographer's screens come as their own script, fetched the first time one is opened.
const admin_screens = () => import("@/screens/admin");
const AdminRoot = lazy(() => admin_screens().then((m) => ({ default: m.AdminRoot })));
const EventPage = lazy(() => admin_screens().then((m) => ({ default: m.EventPage })));

function screen_for(match: RouteMatch) {
  switch (match.screen) {
    case "landing":
      return <LandingPage />;
    case "gallery":
      return <GuestGallery slug={match.params.slug} />;
    case "admin":
      return <AdminRoot />;
    case "event":
      return <EventPage id={match.params.id} />;
  }
}

/** One mounted screen per route and parameter: "/e/a/x" and "/e/a" are the same gallery. */
function screen_key(match: RouteMatch): string {
  return `${match.screen}:${match.params.slug ?? match.params.id ?? ""}`;
}

export function App() {
  const rise = useMotionDistance(10);
  const leave = useMotionDistance(8);
  const location = strip_tunnel_prefix(useLocation());
  const match = match_route(location.pathname);
  // An unknown address becomes the landing page, replacing the entry in the history.
  if (!match) return <Navigate to="/" replace />;
  return (
    // A new screen starts at the top of the page once the old one has left.
    <AnimatePresence mode="wait" onExitComplete={() => window.scrollTo(0, 0)}>
      <motion.div
        key={screen_key(match)}
        data-screen={match.screen}
        initial={{ opacity: 0, y: rise }}
        animate={{ opacity: 1, y: 0 }}
        exit={{ opacity: 0, y: -leave }}
        transition={{ duration: 0.22, ease: "easeOut" }}
      >
        <Suspense fallback={<ScreenSpinner />}>{screen_for(match)}</Suspense>
      </motion.div>
    </AnimatePresence>
  );
}
