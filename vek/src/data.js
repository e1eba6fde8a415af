// The node's own data in VEK_DATA_DIR: factory records (factory/<collection>.json: product → records in
// push order; the node's own seed under ""), projects.json with their policies, verified-changes.json,
// deployment-events.jsonl, health-results.jsonl (the newest 5,000) and records/assistant_profiles/<id>.json.
'use strict';

const crypto = require('crypto');
const fs = require('fs');
const path = require('path');
const { readJson, writeJson, readJsonLines, appendJsonLine } = require('./files');

const HEALTH_RESULTS_KEPT = 5000;
const NODE_SEED = '';  // the product key of the node's own seed: its records carry no `product`

class DataStore {
  constructor(dataDir) {
    this.dir = dataDir;
    fs.mkdirSync(dataDir, { recursive: true });
  }

  factoryFile(collection) { return path.join(this.dir, 'factory', `${collection}.json`); }

  // Every factory record of a collection, product by product in the order they were first pushed.
  factoryRecords(collection) {
    const byProduct = readJson(this.factoryFile(collection), {});
    const out = [];
    for (const [product, records] of Object.entries(byProduct)) {
      if (!Array.isArray(records)) continue;
      for (const r of records) {
        if (!r || typeof r !== 'object') continue;
        const record = { ...r, source: 'factory' };
        if (product !== NODE_SEED) record.product = product;
        else delete record.product;
        out.push(record);
      }
    }
    return out;
  }

  factoryRecord(collection, id) {
    return this.factoryRecords(collection).find((r) => r.id === id) || null;
  }

  // Upserts by id into one product's list: a known id keeps its place, a new one goes last.
  upsertFactory(collection, product, entries, isValidId) {
    const file = this.factoryFile(collection);
    const byProduct = readJson(file, {});
    const list = Array.isArray(byProduct[product]) ? byProduct[product] : [];
    const errors = [];
    let synced = 0;
    entries.forEach((entry, index) => {
      if (!entry || typeof entry !== 'object' || Array.isArray(entry) || !isValidId(entry.id)) {
        errors.push({ index, error: 'Invalid id' });
        return;
      }
      const record = { ...entry };
      delete record.source;
      delete record.product;
      const at = list.findIndex((r) => r && r.id === record.id);
      if (at >= 0) list[at] = record;
      else list.push(record);
      synced++;
    });
    byProduct[product] = list;
    writeJson(file, byProduct);
    return { synced, total: entries.length, errors };
  }

  // The node's own seed (vek/seed/<collection>.json), loaded at boot as factory records without product.
  loadSeed(seedDir, collections, isValidId) {
    for (const collection of collections) {
      const seed = readJson(path.join(seedDir, `${collection}.json`), null);
      if (Array.isArray(seed) && seed.length) this.upsertFactory(collection, NODE_SEED, seed, isValidId);
    }
  }

  projects() { return readJson(path.join(this.dir, 'projects.json'), { projects: [] }); }
  saveProjects(doc) { writeJson(path.join(this.dir, 'projects.json'), doc); }

  // Registers a project once per tessarynProjectId; a later call updates the given fields.
  ensureProject(fields) {
    const doc = this.projects();
    if (!Array.isArray(doc.projects)) doc.projects = [];
    let project = doc.projects.find((p) => p.tessarynProjectId === fields.tessarynProjectId);
    const now = new Date().toISOString();
    if (!project) {
      project = {
        id: crypto.randomUUID(),
        tessarynProjectId: fields.tessarynProjectId,
        createdAt: now,
        policy: { privacyMode: 'standard', deployment: { requireKestromVerification: 'off', requireStagingFirst: false } },
      };
      doc.projects.push(project);
    }
    for (const key of ['name', 'description', 'gitRemote', 'createdBy', 'tags']) {
      if (fields[key] !== undefined) project[key] = fields[key];
    }
    project.updatedAt = now;
    this.saveProjects(doc);
    return project;
  }

  findProject(doc, id) {
    return (doc.projects || []).find((p) => p.tessarynProjectId === id || p.id === id) || null;
  }

  // Merges deployment fields into a project's policy; null for an unknown project.
  setPolicy(id, body) {
    const doc = this.projects();
    const project = this.findProject(doc, id);
    if (!project) return null;
    const policy = project.policy || (project.policy = {});
    const deployment = body.deployment && typeof body.deployment === 'object' ? body.deployment : body;
    if (typeof body.privacyMode === 'string') policy.privacyMode = body.privacyMode;
    policy.deployment = { ...(policy.deployment || {}), ...deployment };
    delete policy.deployment.privacyMode;
    delete policy.deployment.deployment;
    this.saveProjects(doc);
    return project;
  }

  resolvePolicy(id) {
    const project = this.findProject(this.projects(), id);
    if (!project) return null;
    const policy = project.policy || {};
    return {
      projectId: project.id,
      privacyMode: policy.privacyMode || 'standard',
      deployment: { requireKestromVerification: 'off', requireStagingFirst: false, ...(policy.deployment || {}) },
    };
  }

  verifiedChange(sha) {
    const all = readJson(path.join(this.dir, 'verified-changes.json'), {});
    return Object.prototype.hasOwnProperty.call(all, sha) ? all[sha] : null;
  }

  setVerifiedChange(sha, body) {
    const file = path.join(this.dir, 'verified-changes.json');
    const all = readJson(file, {});
    all[sha] = { ...body, commitSha: sha, accepted: body.accepted === true, recordedAt: new Date().toISOString() };
    writeJson(file, all);
    return all[sha];
  }

  recordDeployment(event) {
    const record = { id: crypto.randomUUID(), receivedAt: new Date().toISOString(), ...event };
    appendJsonLine(path.join(this.dir, 'deployment-events.jsonl'), record);
    return record;
  }
  deploymentEvents() { return readJsonLines(path.join(this.dir, 'deployment-events.jsonl')); }

  recordHealth(result) {
    const record = { id: crypto.randomUUID(), receivedAt: new Date().toISOString(), ...result };
    appendJsonLine(path.join(this.dir, 'health-results.jsonl'), record, HEALTH_RESULTS_KEPT);
    return record;
  }
  healthResults() { return readJsonLines(path.join(this.dir, 'health-results.jsonl')); }

  profileFile(id) { return path.join(this.dir, 'records', 'assistant_profiles', `${id}.json`); }
  profile(id) { return readJson(this.profileFile(id), null); }
  putProfile(id, record) { writeJson(this.profileFile(id), { ...record, id }); return { ...record, id }; }
  removeProfile(id) {
    try { fs.unlinkSync(this.profileFile(id)); return true; } catch (err) { if (err.code === 'ENOENT') return false; throw err; }
  }
}

module.exports = { DataStore, HEALTH_RESULTS_KEPT };
