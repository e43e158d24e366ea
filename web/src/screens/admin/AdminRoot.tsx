// Stand-in for the photographer's start screen, replaced by the real one.
import { LogoWithName } from "@/components/Logo";

export function AdminRoot() {
  return (
    <main className="mx-auto flex min-h-dvh max-w-3xl flex-col items-center justify-center gap-4 p-6 text-center">
      <LogoWithName to="/" />
      <h1 className="font-display text-3xl font-semibold">เข้าสู่ระบบ</h1>
    </main>
  );
}
