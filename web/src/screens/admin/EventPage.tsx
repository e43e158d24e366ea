// Stand-in for the event screen, replaced by the real one.
import { Link } from "react-router";

export function EventPage({ id }: { id: string }) {
  return (
    <main className="mx-auto flex min-h-dvh max-w-3xl flex-col items-center justify-center gap-4 p-6 text-center">
      <Link to="/admin" className="text-primary underline-offset-4 hover:underline">
        งานทั้งหมด
      </Link>
      <p className="text-muted-foreground">{id}</p>
    </main>
  );
}
