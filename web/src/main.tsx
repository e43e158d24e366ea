import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { BrowserRouter } from "react-router";
import { QueryClientProvider } from "@tanstack/react-query";
import { MotionConfig } from "motion/react";
import { Toaster } from "sonner";
import { make_query_client } from "@/lib/queries";
import { App } from "@/App";
import "./index.css";

const query_client = make_query_client();

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <QueryClientProvider client={query_client}>
      <BrowserRouter>
        {/* "user": movement is dropped for visitors who asked their system for reduced motion. */}
        <MotionConfig reducedMotion="user">
          <App />
        </MotionConfig>
      </BrowserRouter>
      <Toaster position="top-center" richColors closeButton={false} toastOptions={{ className: "font-sans" }} />
    </QueryClientProvider>
  </StrictMode>,
);
