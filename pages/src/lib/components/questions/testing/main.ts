// Entry of the browser-test harness of the question views. The browser tests
// build it with Vite on their own; no route of the pages imports it.
import { mount } from 'svelte';
import './harness.css';
import Harness from './Harness.svelte';

mount(Harness, { target: document.getElementById('app')! });
