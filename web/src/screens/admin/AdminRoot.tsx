// The photographer's start screen at "/admin": first-run setup, sign-in or the dashboard, decided
// only by what the server answers about the account and the session.

import { useQuery } from "@tanstack/react-query";
import { ScreenSpinner } from "@/components/ui/spinner";
import { queries } from "@/lib/queries";
import { LoginForm, SetupForm } from "./AuthForms";
import { Dashboard } from "./Dashboard";

export function AdminRoot() {
  const status = useQuery(queries.auth_status());
  const me = useQuery(queries.me());
  if (status.isPending) return <ScreenSpinner />;
  if (status.data?.needs_setup) return <SetupForm />;
  // A failed later ask (the session ended) wins over the user it answered before.
  if (me.isError) return <LoginForm />;
  if (me.isPending) return <ScreenSpinner />;
  return <Dashboard username={me.data.username} />;
}
