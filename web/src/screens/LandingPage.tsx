import { useMemo, type MouseEvent, type ReactNode } from "react";
import { Link } from "react-router";
import {
  motion,
  useReducedMotion,
  useScroll,
  useSpring,
  useTransform,
  type Variants,
} from "motion/react";
import {
  ArrowRight,
  Camera,
  CloudUpload,
  HardDriveDownload,
  Images,
  Lock,
  QrCode,
  ScanFace,
  ShieldCheck,
  Smartphone,
  Sparkles,
  UserX,
  Wallet,
  Zap,
  type LucideIcon,
} from "lucide-react";
import { Logo, LogoWithName } from "@/components/Logo";
import { Button } from "@/components/ui/button";
import { useMotionDistance } from "@/lib/motion";
import { PAGE_TITLE, useDocumentTitle } from "@/lib/title";

interface CardText {
  icon: LucideIcon;
  title: string;
  text: string;
}

const STEPS: CardText[] = [
  {
    icon: CloudUpload,
    title: "ถ่ายเสร็จ รูปขึ้นเอง",
    text: "ช่างภาพถ่ายไป ระบบส่งรูปขึ้นแกลเลอรีให้เองทันที ไม่ต้องรอเลือกไฟล์ ไม่ต้องรอส่งมอบงาน",
  },
  {
    icon: QrCode,
    title: "แขกสแกน QR ดูได้เลย",
    text: "วาง QR ไว้บนโต๊ะหรือจอในงาน แขกเปิดดูภาพจากมือถือได้ทันที ไม่ต้องติดแอป ไม่ต้องสมัครสมาชิก",
  },
  {
    icon: ScanFace,
    title: "ถ่ายเซลฟี่ เจอรูปตัวเอง",
    text: "แขกถ่ายเซลฟี่หนึ่งใบ ระบบหารูปทั้งหมดที่ตัวเองอยู่ในเฟรม ดาวน์โหลดได้ในไม่กี่วินาที",
  },
];

const FEATURES: CardText[] = [
  {
    icon: Zap,
    title: "รูปขึ้นสดระหว่างงาน",
    text: "ช็อตใหม่โผล่บนมือถือแขกหลังกดชัตเตอร์ไม่กี่นาที บรรยากาศงานยังร้อนอยู่เลย",
  },
  {
    icon: ScanFace,
    title: "หารูปตัวเองได้ใน 5 วินาที",
    text: "ไม่ต้องเลื่อนไล่ดูทีละรูป — ถ่ายเซลฟี่แล้วระบบรวมรูปที่มีคุณมาให้ครบในที่เดียว พร้อมดาวน์โหลดทั้งชุด",
  },
  {
    icon: UserX,
    title: "แขกไม่ต้องติดแอป ไม่ต้องสมัคร",
    text: "สแกนแล้วดูได้เลย ไม่มีขั้นตอนสมัครสมาชิก ไม่มีการขอเบอร์หรืออีเมล จึงไม่มีใครทิ้งงานไว้กลางทาง",
  },
  {
    icon: HardDriveDownload,
    title: "ไฟล์เต็มความละเอียด ไม่มีลายน้ำ",
    text: "แขกดาวน์โหลดรูปคุณภาพเต็ม ไม่มีลายน้ำบังคะแนนสวย ๆ ไม่จำกัดจำนวนรูปที่โหลด",
  },
  {
    icon: ShieldCheck,
    title: "รูปเซลฟี่ไม่ถูกเก็บ",
    text: "ใช้เฉพาะตอนค้นหาแล้วลบทิ้งทันที และปิดการค้นหาด้วยใบหน้าของแต่ละงานได้ในคลิกเดียว",
  },
  {
    icon: Lock,
    title: "ล็อกงานด้วย PIN ได้",
    text: "อยากให้เฉพาะแขกในงานเห็น ตั้ง PIN สั้น ๆ กันคนนอกเข้า ปลอดภัยแต่ยังเข้าง่ายสำหรับแขก",
  },
  {
    icon: Wallet,
    title: "ใช้กี่งานก็ราคาเดิม",
    text: "เป็นระบบของสตูดิโอคุณเอง ไม่มีค่าใช้จ่ายต่อรูป ต่อแขก หรือต่องาน งานเดือนละสิบงานก็เท่าเดิม",
  },
  {
    icon: Images,
    title: "ครบทั้งงานใน drive เดียว",
    text: "หนึ่งงาน = หนึ่งลิงก์ แชร์ง่าย ปรินท์ QR ติดโต๊ะได้ และดาวน์โหลดไฟล์ทั้งงานเป็น zip ได้ทันที",
  },
];

const POINTS: { icon: LucideIcon; text: string }[] = [
  { icon: Zap, text: "รูปขึ้นระหว่างงาน" },
  { icon: Smartphone, text: "แขกไม่ต้องติดแอป" },
  { icon: ScanFace, text: "เจอรูปตัวเองใน 5 วินาที" },
  { icon: Sparkles, text: "ไฟล์เต็มคุณภาพ ไม่มีลายน้ำ" },
];

// The hero's parts come in one after another, each rising by `rise` pixels.
const hero_parent: Variants = {
  hidden: {},
  shown: { transition: { staggerChildren: 0.09 } },
};
function hero_item(rise: number): Variants {
  return {
    hidden: { opacity: 0, y: rise },
    shown: { opacity: 1, y: 0, transition: { duration: 0.7, ease: [0.22, 1, 0.36, 1] } },
  };
}

/** Scrolls to a section of this page without changing the address. */
function useSectionLink() {
  const reduce = useReducedMotion();
  return (e: MouseEvent<HTMLAnchorElement>, id: string) => {
    const target = document.getElementById(id);
    if (!target) return;
    e.preventDefault();
    target.scrollIntoView({ behavior: reduce ? "auto" : "smooth", block: "start" });
  };
}

/** A card that rises into place the first time it is scrolled into view. */
function RiseIn({ index, children, className }: { index: number; children: ReactNode; className?: string }) {
  const rise = useMotionDistance(36);
  return (
    <motion.div
      className={className}
      initial={{ opacity: 0, y: rise }}
      whileInView={{ opacity: 1, y: 0 }}
      viewport={{ once: true, amount: 0.25 }}
      transition={{ duration: 0.6, delay: index * 0.08, ease: [0.22, 1, 0.36, 1] }}
    >
      {children}
    </motion.div>
  );
}

function SectionHeading({ title, subtitle }: { title: string; subtitle: string }) {
  return (
    <div className="mx-auto mb-12 max-w-2xl text-center">
      <h2 className="font-display text-3xl font-semibold leading-snug tracking-tight sm:text-4xl">{title}</h2>
      <p className="mt-3 text-base text-muted-foreground sm:text-lg">{subtitle}</p>
    </div>
  );
}

function ScrollProgress() {
  const reduce = useReducedMotion();
  const { scrollYProgress } = useScroll();
  // Smoothed so that the bar glides rather than jumps; it follows the scroll exactly when the
  // visitor asked for reduced motion.
  const smooth = useSpring(scrollYProgress, { stiffness: 220, damping: 32, restDelta: 0.001 });
  return (
    <motion.div
      aria-hidden="true"
      data-part="scroll-progress"
      className="fixed inset-x-0 top-0 z-50 h-[3px] origin-left bg-primary"
      style={{ scaleX: reduce ? scrollYProgress : smooth }}
    />
  );
}

function Header() {
  const to_section = useSectionLink();
  return (
    <header className="sticky top-0 z-40 border-b border-border/60 bg-background/80 backdrop-blur-md">
      <div className="mx-auto flex h-16 max-w-6xl items-center justify-between gap-4 px-4 sm:px-6">
        <LogoWithName to="/" size={34} />
        <nav className="hidden items-center gap-8 text-sm font-medium text-muted-foreground md:flex">
          <a href="#how" onClick={(e) => to_section(e, "how")} className="transition-colors hover:text-foreground">
            ขั้นตอนการใช้งาน
          </a>
          <a
            href="#features"
            onClick={(e) => to_section(e, "features")}
            className="transition-colors hover:text-foreground"
          >
            ฟีเจอร์
          </a>
        </nav>
        <Button asChild className="rounded-full px-4 sm:px-5">
          <Link to="/admin">
            เข้าสู่ระบบช่างภาพ
            <ArrowRight />
          </Link>
        </Button>
      </div>
    </header>
  );
}

function Hero() {
  const reduce = useReducedMotion();
  const rise_distance = useMotionDistance(26);
  const item = useMemo(() => hero_item(rise_distance), [rise_distance]);
  const to_section = useSectionLink();
  const { scrollY } = useScroll();
  const y = useTransform(scrollY, [0, 600], [0, 130]);
  const opacity = useTransform(scrollY, [0, 480], [1, 0]);
  const glow = useTransform(scrollY, [0, 600], [1, 1.25]);
  // With reduced motion the hero stays in place; it only fades as it leaves.
  return (
    <section className="relative isolate overflow-hidden">
      <motion.div
        aria-hidden="true"
        className="pointer-events-none absolute inset-0 -z-10"
        style={reduce ? undefined : { scale: glow }}
      >
        <div className="absolute left-1/2 top-[-12rem] h-[36rem] w-[60rem] -translate-x-1/2 rounded-full bg-[radial-gradient(closest-side,color-mix(in_oklab,var(--primary)_22%,transparent),transparent)]" />
        <div className="absolute right-[-8rem] top-40 h-[24rem] w-[24rem] rounded-full bg-[radial-gradient(closest-side,color-mix(in_oklab,var(--gold)_30%,transparent),transparent)]" />
      </motion.div>
      <motion.div
        data-part="hero"
        style={reduce ? { opacity } : { y, opacity }}
        className="mx-auto max-w-4xl px-4 pb-12 pt-14 text-center sm:px-6 sm:pb-20 sm:pt-24"
      >
        <motion.div variants={hero_parent} initial="hidden" animate="shown" className="flex flex-col items-center">
          <motion.span
            variants={item}
            className="inline-flex items-center gap-2 rounded-full border border-primary/20 bg-card/70 px-3.5 py-1.5 text-xs font-medium text-secondary-foreground shadow-xs backdrop-blur sm:text-sm"
          >
            <span className="size-2 rounded-full bg-primary animate-live-dot" />
            แกลเลอรีสดระหว่างงาน • สแกน QR • ค้นหารูปด้วยเซลฟี่
          </motion.span>
          <motion.h1
            variants={item}
            className="mt-7 font-display text-4xl font-semibold leading-[1.3] tracking-tight sm:text-5xl lg:text-6xl"
          >
            ภาพงานแต่งของคุณ
            <span className="block text-primary">ออนไลน์ทันทีที่กดชัตเตอร์</span>
          </motion.h1>
          <motion.p
            variants={item}
            className="mt-6 max-w-2xl text-base leading-relaxed text-muted-foreground sm:text-lg"
          >
            ระบบส่งรูปจากกล้องขึ้นแกลเลอรีให้เองระหว่างงาน แขกสแกน QR ดูรูปสด ๆ
            และถ่ายเซลฟี่เพื่อหารูปของตัวเองได้ทันที — ครบจบในลิงก์เดียว
          </motion.p>
          <motion.div variants={item} className="mt-9 flex flex-col gap-3 sm:flex-row">
            <Button asChild size="lg" className="rounded-full px-7 shadow-md shadow-primary/20">
              <Link to="/admin">
                <Camera />
                เริ่มงานแรกของคุณ
              </Link>
            </Button>
            <Button asChild size="lg" variant="outline" className="rounded-full px-7">
              <a href="#how" onClick={(e) => to_section(e, "how")}>
                ดูวิธีทำงาน
              </a>
            </Button>
          </motion.div>
          <motion.ul
            variants={item}
            className="mt-12 flex max-w-3xl flex-wrap justify-center gap-2.5 text-[13px] text-secondary-foreground sm:gap-3 sm:text-sm"
          >
            {POINTS.map(({ icon: Icon, text }) => (
              <li
                key={text}
                className="flex items-center gap-2 whitespace-nowrap rounded-full border border-border/70 bg-card/60 px-3.5 py-2 backdrop-blur"
              >
                <Icon className="size-4 shrink-0 text-primary" />
                <span>{text}</span>
              </li>
            ))}
          </motion.ul>
        </motion.div>
      </motion.div>
    </section>
  );
}

function HowSection() {
  return (
    <section id="how" className="scroll-mt-20 px-4 py-20 sm:px-6 sm:py-24">
      <div className="mx-auto max-w-6xl">
        <SectionHeading title="ทำงานอย่างไร" subtitle="สามขั้นตอน ตั้งแต่กดชัตเตอร์จนถึงมือแขก" />
        <div className="grid gap-5 md:grid-cols-3">
          {STEPS.map(({ icon: Icon, title, text }, i) => (
            <RiseIn key={title} index={i} className="h-full">
              <article className="relative h-full overflow-hidden rounded-2xl border bg-card p-7 shadow-sm">
                <span className="absolute right-5 top-3 font-display text-6xl font-semibold text-primary/10 select-none">
                  {String(i + 1).padStart(2, "0")}
                </span>
                <span className="inline-flex size-12 items-center justify-center rounded-xl bg-secondary text-primary">
                  <Icon className="size-6" />
                </span>
                <h3 className="mt-5 text-lg font-semibold">{title}</h3>
                <p className="mt-2 text-sm leading-relaxed text-muted-foreground">{text}</p>
              </article>
            </RiseIn>
          ))}
        </div>
      </div>
    </section>
  );
}

function FeaturesSection() {
  return (
    <section id="features" className="scroll-mt-20 bg-secondary/50 px-4 py-20 sm:px-6 sm:py-24">
      <div className="mx-auto max-w-6xl">
        <SectionHeading
          title="ทุกอย่างที่งานแต่งยุคนี้ต้องมี"
          subtitle="ออกแบบจากปัญหาจริงของช่างภาพและแขกในงาน"
        />
        <div className="grid gap-4 sm:grid-cols-2 lg:grid-cols-4">
          {FEATURES.map(({ icon: Icon, title, text }, i) => (
            <RiseIn key={title} index={i % 4} className="h-full">
              <article className="h-full rounded-2xl border bg-card p-6 shadow-xs transition-shadow hover:shadow-md">
                <span className="inline-flex size-10 items-center justify-center rounded-lg bg-primary/10 text-primary">
                  <Icon className="size-5" />
                </span>
                <h3 className="mt-4 font-semibold leading-snug">{title}</h3>
                <p className="mt-2 text-sm leading-relaxed text-muted-foreground">{text}</p>
              </article>
            </RiseIn>
          ))}
        </div>
      </div>
    </section>
  );
}

function ClosingBand() {
  return (
    <section className="px-4 py-20 sm:px-6 sm:py-24">
      <RiseIn index={0} className="mx-auto max-w-4xl">
        <div className="relative overflow-hidden rounded-3xl bg-primary px-6 py-14 text-center text-primary-foreground shadow-lg shadow-primary/20 sm:px-12">
          <div
            aria-hidden="true"
            className="pointer-events-none absolute -right-16 -top-16 size-64 rounded-full bg-[radial-gradient(closest-side,color-mix(in_oklab,var(--gold)_45%,transparent),transparent)]"
          />
          <h2 className="relative font-display text-3xl font-semibold leading-snug sm:text-4xl">
            เปิดใช้กับงานถัดไปของคุณวันนี้
          </h2>
          <p className="relative mt-3 text-primary-foreground/85 sm:text-lg">
            ตั้งค่าครั้งเดียว ใช้ได้ทุกงาน ทุกแขก ทุกฤดูกาลแต่งงาน
          </p>
          <Button
            asChild
            size="lg"
            variant="secondary"
            className="relative mt-8 rounded-full bg-card px-8 text-primary hover:bg-card/90"
          >
            <Link to="/admin">
              เริ่มใช้งาน
              <ArrowRight />
            </Link>
          </Button>
        </div>
      </RiseIn>
    </section>
  );
}

function Footer() {
  return (
    <footer className="border-t px-4 py-8 sm:px-6">
      <div className="mx-auto flex max-w-6xl items-center justify-center gap-2.5 text-sm text-muted-foreground">
        <Logo size={22} />
        <span>Brimvalent — แกลเลอรีงานแต่งสด + ค้นหารูปด้วยเซลฟี่</span>
      </div>
    </footer>
  );
}

export function LandingPage() {
  useDocumentTitle(PAGE_TITLE);
  return (
    <div className="min-h-dvh">
      <ScrollProgress />
      <Header />
      <main>
        <Hero />
        <HowSection />
        <FeaturesSection />
        <ClosingBand />
      </main>
      <Footer />
    </div>
  );
}
