// Build settings the page needs; the build passes them in as VITE_* variables (see .env).
export const productPageUrl: string = import.meta.env.VITE_PRODUCT_PAGE_URL ?? ''
