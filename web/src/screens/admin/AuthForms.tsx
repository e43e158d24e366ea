// First-run account creation and sign-in. Neither form moves the screen on by itself: on success
// every cached query is marked stale, and AdminRoot follows the new answers of the server.

import { useState, type FormEvent, type ReactNode } from "react";
import { useQueryClient } from "@tanstack/react-query";
import { LogoWithName } from "@/components/Logo";
import { Button } from "@/components/ui/button";
import { Card, CardContent, CardDescription, CardHeader, CardTitle } from "@/components/ui/card";
import { Input } from "@/components/ui/input";
import { Label } from "@/components/ui/label";
import { Spinner } from "@/components/ui/spinner";
import { create_first_admin, sign_in, type Credentials } from "@/lib/api";
import { notify } from "@/lib/notify";

export function AuthCard({ title, subtitle, children }: { title: string; subtitle: string; children: ReactNode }) {
  return (
    <main className="flex min-h-dvh items-center justify-center bg-gradient-to-b from-secondary/70 via-background to-background px-4 py-10">
      <Card className="w-full max-w-md shadow-lg shadow-primary/5">
        <CardHeader className="items-center gap-3 text-center">
          <LogoWithName to="/" size={34} />
          <CardTitle className="mt-3 font-display text-2xl">{title}</CardTitle>
          <CardDescription className="leading-relaxed">{subtitle}</CardDescription>
        </CardHeader>
        <CardContent>{children}</CardContent>
      </Card>
    </main>
  );
}

/** The state and submission shared by both forms. */
function useCredentialsForm(send: (credentials: Credentials) => Promise<unknown>, on_success: () => void) {
  const query_client = useQueryClient();
  const [form, set_form] = useState<Credentials>({ username: "", password: "" });
  const [sending, set_sending] = useState(false);
  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (sending) return;
    set_sending(true);
    try {
      await send({ username: form.username, password: form.password });
      on_success();
      await query_client.invalidateQueries();
    } catch (err) {
      notify.failure(err);
    } finally {
      set_sending(false);
    }
  };
  return { form, set_form, sending, submit };
}

export function SetupForm() {
  const { form, set_form, sending, submit } = useCredentialsForm(create_first_admin, () =>
    notify.success("สร้างบัญชีผู้ดูแลสำเร็จ ยินดีต้อนรับ 🎉"),
  );
  return (
    <AuthCard
      title="ยินดีต้อนรับสู่ Brimvalent"
      subtitle="การใช้งานครั้งแรก — สร้างบัญชีผู้ดูแล (ช่างภาพ) ก่อนเริ่มงานแรก"
    >
      <form onSubmit={submit} className="flex flex-col gap-4">
        <div className="flex flex-col gap-2">
          <Label htmlFor="setup-username">ชื่อผู้ใช้</Label>
          <Input
            id="setup-username"
            autoComplete="username"
            placeholder="studio-admin"
            required
            minLength={3}
            value={form.username}
            onChange={(e) => set_form({ ...form, username: e.target.value })}
          />
        </div>
        <div className="flex flex-col gap-2">
          <Label htmlFor="setup-password">รหัสผ่าน</Label>
          <Input
            id="setup-password"
            type="password"
            autoComplete="new-password"
            placeholder="อย่างน้อย 6 ตัวอักษร"
            required
            minLength={6}
            value={form.password}
            onChange={(e) => set_form({ ...form, password: e.target.value })}
          />
        </div>
        <Button type="submit" size="lg" className="mt-2 w-full" disabled={sending}>
          {sending && <Spinner />}
          สร้างบัญชีและเริ่มใช้งาน
        </Button>
      </form>
    </AuthCard>
  );
}

export function LoginForm() {
  const { form, set_form, sending, submit } = useCredentialsForm(sign_in, () => {});
  return (
    <AuthCard title="เข้าสู่ระบบ" subtitle="สำหรับช่างภาพ / สตูดิโอ — จัดการงาน อัปโหลดรูป และ QR">
      <form onSubmit={submit} className="flex flex-col gap-4">
        <div className="flex flex-col gap-2">
          <Label htmlFor="login-username">ชื่อผู้ใช้</Label>
          <Input
            id="login-username"
            autoComplete="username"
            required
            value={form.username}
            onChange={(e) => set_form({ ...form, username: e.target.value })}
          />
        </div>
        <div className="flex flex-col gap-2">
          <Label htmlFor="login-password">รหัสผ่าน</Label>
          <Input
            id="login-password"
            type="password"
            autoComplete="current-password"
            required
            value={form.password}
            onChange={(e) => set_form({ ...form, password: e.target.value })}
          />
        </div>
        <Button type="submit" size="lg" className="mt-2 w-full" disabled={sending}>
          {sending && <Spinner />}
          เข้าสู่ระบบ
        </Button>
      </form>
    </AuthCard>
  );
}
