import { strFromU8, unzipSync } from 'fflate';
import { describe, expect, it } from 'vitest';
import { zipLocalFolder, type FileHandle, type FolderHandle } from '../../src/files/folderZip';

function folder(name: string, tree: Record<string, unknown>): FolderHandle {
  return {
    kind: 'directory',
    name,
    async *values() {
      for (const [key, value] of Object.entries(tree)) {
        if (typeof value === 'string') yield { kind: 'file', name: key, getFile: async () => new File([value], key) } as FileHandle;
        else yield folder(key, value as Record<string, unknown>);
      }
    },
  };
}

describe('zipLocalFolder', () => {
  it('files by relative path; dependency, build and repository folders skipped at any depth', async () => {
    const root = folder('app', {
      'package.json': '{}',
      node_modules: { 'x.js': 'x' },
      '.git': { HEAD: 'ref' },
      src: { 'a.txt': 'alpha', dist: { 'b.js': 'b' }, __pycache__: { 'c.pyc': 'c' }, deep: { '.next': { d: 'd' }, 'e.md': 'e' } },
    });
    const back = unzipSync(new Uint8Array(await (await zipLocalFolder(root)).arrayBuffer()));
    expect(Object.keys(back).sort()).toEqual(['package.json', 'src/a.txt', 'src/deep/e.md']);
    expect(strFromU8(back['src/a.txt'])).toBe('alpha');
  });

  it('a folder over the limit is refused before anything is sent', async () => {
    const root = folder('big', { a: 'x'.repeat(600 * 1024), b: 'y'.repeat(600 * 1024) });
    await expect(zipLocalFolder(root, 1024 * 1024)).rejects.toThrow('Folder too large to upload from the browser (2 MB; limit 1 MB)');
  });
});
