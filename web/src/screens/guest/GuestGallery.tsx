// Stand-in for the guest gallery screen, replaced by the real one.
import { LogoWithName } from "@/components/Logo";

export function GuestGallery({ slug }: { slug: string }) {
  return (
    <main className="mx-auto flex min-h-dvh max-w-3xl flex-col items-center justify-center gap-4 p-6 text-center">
      <LogoWithName to="/" />
      <h1 className="font-display text-3xl font-semibold">แกลเลอรี</h1>
      <p className="text-muted-foreground">{slug.toLowerCase()}</p>
    </main>
  );
}
