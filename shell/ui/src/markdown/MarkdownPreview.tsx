// Shows Markdown text as formatted text: converted once per change of the text, sanitised, with
// outside links opening in a new tab and in-app links navigating inside the page.
import { memo, useLayoutEffect, useMemo, useRef, type MouseEvent } from 'react';
import { useInRouterContext, useNavigate } from 'react-router';
import { markdownToHtml } from './markdown';
import { markOutsideLinks, sanitizeMarkdownHtml } from './sanitize';
import './markdown.css';

export interface MarkdownPreviewProps {
  content: string;
  className?: string;
}

/** Renders again only when its text or class changes (an editor's keystroke re-renders its parent). */
export const MarkdownPreview = memo(function MarkdownPreview(props: MarkdownPreviewProps) {
  // Outside a router (the start-up screens) an in-app link is an ordinary page load.
  return useInRouterContext() ? <RoutedPreview {...props} /> : <PreviewBody {...props} navigate={null} />;
});

function RoutedPreview(props: MarkdownPreviewProps) {
  const navigate = useNavigate();
  return <PreviewBody {...props} navigate={(path) => void navigate(path)} />;
}

function PreviewBody({ content, className = '', navigate }: MarkdownPreviewProps & { navigate: ((path: string) => void) | null }) {
  const html = useMemo(() => sanitizeMarkdownHtml(markdownToHtml(content ?? '')), [content]);
  const ref = useRef<HTMLDivElement>(null);

  useLayoutEffect(() => {
    if (ref.current) markOutsideLinks(ref.current);
  }, [html]);

  const onClick = (event: MouseEvent<HTMLDivElement>) => {
    const link = (event.target as HTMLElement).closest?.('a[data-md-internal]');
    if (!link || !navigate) return;
    if (event.button !== 0 || event.metaKey || event.ctrlKey || event.shiftKey || event.altKey) return;
    event.preventDefault();
    navigate(link.getAttribute('href') ?? '/');
  };

  return (
    <div
      ref={ref}
      className={`md-preview ${className}`.trim()}
      onClick={onClick}
      // The fragment comes from our own converter and has passed the sanitiser above.
      dangerouslySetInnerHTML={{ __html: html }}
    />
  );
}
