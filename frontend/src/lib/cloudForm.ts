// The object-storage settings form of the settings page: its defaults, the region and zone
// choices, and the record sent to the core on saving.

export type StorageProvider = 'qiniu' | 'cos'

export interface CloudSettings {
  provider: StorageProvider
  keyPrefix: string
  qiniuAccessKey: string
  qiniuSecretKey: string
  qiniuBucket: string
  qiniuDomain: string
  qiniuZone: string
  cosSecretId: string
  cosSecretKey: string
  cosBucket: string
  cosRegion: string
  cosDomain: string
}

export interface Choice {
  value: string
  label: string
}

export function defaultCloudForm(): CloudSettings {
  return {
    provider: 'cos',
    keyPrefix: '',
    qiniuAccessKey: '',
    qiniuSecretKey: '',
    qiniuBucket: '',
    qiniuDomain: '',
    qiniuZone: 'z0',
    cosSecretId: '',
    cosSecretKey: '',
    cosBucket: '',
    cosRegion: 'ap-guangzhou',
    cosDomain: '',
  }
}

const FIELDS = Object.keys(defaultCloudForm()) as (keyof CloudSettings)[]

export const COS_REGIONS: Choice[] = [
  { value: 'ap-guangzhou', label: '中国大陆 · 广州（ap-guangzhou）' },
  { value: 'ap-beijing-1', label: '中国大陆 · 北京一区（ap-beijing-1）' },
  { value: 'ap-beijing', label: '中国大陆 · 北京（ap-beijing）' },
  { value: 'ap-nanjing', label: '中国大陆 · 南京（ap-nanjing）' },
  { value: 'ap-shanghai', label: '中国大陆 · 上海（ap-shanghai）' },
  { value: 'ap-chengdu', label: '中国大陆 · 成都（ap-chengdu）' },
  { value: 'ap-chongqing', label: '中国大陆 · 重庆（ap-chongqing）' },
  { value: 'ap-shenzhen-fsi', label: '金融云 · 深圳金融（ap-shenzhen-fsi）' },
  { value: 'ap-shanghai-fsi', label: '金融云 · 上海金融（ap-shanghai-fsi）' },
  { value: 'ap-beijing-fsi', label: '金融云 · 北京金融（ap-beijing-fsi）' },
  { value: 'ap-hongkong', label: '亚太 · 中国香港（ap-hongkong）' },
  { value: 'ap-singapore', label: '亚太 · 新加坡（ap-singapore）' },
  { value: 'ap-mumbai', label: '亚太 · 孟买（ap-mumbai）' },
  { value: 'ap-seoul', label: '亚太 · 首尔（ap-seoul）' },
  { value: 'ap-bangkok', label: '亚太 · 曼谷（ap-bangkok）' },
  { value: 'ap-tokyo', label: '亚太 · 东京（ap-tokyo）' },
  { value: 'na-siliconvalley', label: '北美 · 硅谷（na-siliconvalley）' },
  { value: 'na-ashburn', label: '北美 · 弗吉尼亚（na-ashburn）' },
  { value: 'na-toronto', label: '北美 · 多伦多（na-toronto）' },
  { value: 'eu-frankfurt', label: '欧洲 · 法兰克福（eu-frankfurt）' },
  { value: 'eu-moscow', label: '欧洲 · 莫斯科（eu-moscow）' },
]

export const QINIU_ZONES: Choice[] = [
  { value: 'z0', label: '华东 z0' },
  { value: 'z1', label: '华北 z1' },
  { value: 'z2', label: '华南 z2' },
  { value: 'na0', label: '北美 na0' },
  { value: 'as0', label: '东南亚 as0' },
]

// The region choices for a form value: a region outside the list comes first, as its own choice.
export function cosRegionChoices(region: string): Choice[] {
  const value = region.trim()
  if (value === '' || COS_REGIONS.some((r) => r.value === value)) return COS_REGIONS
  return [{ value, label: `自定义（${value}）` }, ...COS_REGIONS]
}

// The form filled from the core's reply: each field its reply value, or its default when that
// is empty or missing.
export function cloudFormFromReply(reply: unknown): CloudSettings {
  const form = defaultCloudForm()
  if (reply === null || typeof reply !== 'object') return form
  const record = reply as Record<string, unknown>
  for (const field of FIELDS) {
    const value = record[field]
    if (typeof value !== 'string' || value === '') continue
    if (field === 'provider') {
      if (value === 'qiniu' || value === 'cos') form.provider = value
    } else {
      form[field] = value
    }
  }
  return form
}

// What "保存云存储设置" sends: every text trimmed, an empty zone as z0, both providers' fields.
export function cloudSettingsToSave(form: CloudSettings): CloudSettings {
  const out = { ...form }
  for (const field of FIELDS) {
    if (field !== 'provider') out[field] = String(form[field] ?? '').trim()
  }
  if (out.qiniuZone === '') out.qiniuZone = 'z0'
  return out
}

// The COS upload address shown under the region field, for a placeholder bucket.
export function cosUploadAddress(region: string, domain: string): string {
  const r = region.trim() || 'ap-guangzhou'
  return `https://<Bucket>.cos.${r}.${domain}`
}

// Whether the settings the core replied hold every credential an upload of the chosen provider
// needs (each non-empty once trimmed), as the core checks them before an upload.
export function cloudCredentialsSaved(reply: unknown): boolean {
  if (reply === null || typeof reply !== 'object') return false
  const record = reply as Record<string, unknown>
  const filled = (field: keyof CloudSettings) => typeof record[field] === 'string' && (record[field] as string).trim() !== ''
  if (record.provider === 'qiniu') return (['qiniuAccessKey', 'qiniuSecretKey', 'qiniuBucket'] as const).every(filled)
  return (['cosSecretId', 'cosSecretKey', 'cosBucket', 'cosRegion'] as const).every(filled)
}
