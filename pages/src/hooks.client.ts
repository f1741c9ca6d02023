import '$lib/services/media/recorder/dequeue-polyfill';
import type { HandleClientError } from '@sveltejs/kit';

export const handleError: HandleClientError = ({ error, status, message }) => {
  console.error(error);
  return { message: status === 404 ? message : error instanceof Error ? error.message : message };
};
