// The product's own release notes, as the backend reports them, rendered as Markdown.
import { useCallback, useEffect, useState } from 'react';
import { Package, RefreshCw } from 'lucide-react';
import { fetchSystemReleaseNotes } from '../api/system';
import { PRODUCT_VERSION } from '../config';
import { MarkdownPreview } from '../markdown/MarkdownPreview';
import { Button } from '../widgets/Button';
import { Card } from '../widgets/Card';
import { PageHeader } from '../widgets/PageHeader';

export function ProductReleaseNotes() {
  const [version, setVersion] = useState(PRODUCT_VERSION);
  const [content, setContent] = useState<string | null>(null);
  const [loading, setLoading] = useState(true);
  const [failed, setFailed] = useState(false);

  const load = useCallback(async () => {
    setLoading(true);
    const answer = await fetchSystemReleaseNotes();
    if (answer) {
      setVersion(answer.version);
      setContent(answer.content);
      setFailed(false);
    } else {
      setFailed(true);
    }
    setLoading(false);
  }, []);
  useEffect(() => void load(), [load]);

  return (
    <div data-testid="product-release-notes">
      <PageHeader
        title="Release Notes"
        icon={<Package size={26} />}
        subtitle="Product changes shipped in Tessaryn, maintained alongside the canonical version."
        actions={
          <Button variant="secondary" disabled={loading} onClick={() => void load()}>
            <RefreshCw size={15} className={loading ? 'animate-spin' : ''} /> Refresh
          </Button>
        }
      />
      <Card className="mb-4 p-5">
        <p className="text-xs font-bold uppercase tracking-wide text-[var(--pallox-muted)]">Current version</p>
        <p className="mt-1 font-mono text-lg font-semibold" data-testid="current-version">
          v{version}
        </p>
      </Card>
      <Card className="p-5">
        {loading ? (
          <p className="text-sm text-[var(--pallox-muted)]">Loading release notes...</p>
        ) : failed || content === null ? (
          <p className="text-sm text-red-500">Release notes could not be loaded from the Tessaryn backend.</p>
        ) : (
          <MarkdownPreview content={content} className="md-compact" />
        )}
      </Card>
    </div>
  );
}
