import { tv, type VariantProps } from 'tailwind-variants';

export const buttonVariants = tv({
  base:
    "inline-flex shrink-0 cursor-pointer items-center justify-center gap-2 whitespace-nowrap rounded-md text-sm font-medium outline-none transition-all focus-visible:ring-[3px] focus-visible:ring-ring/50 [&_svg]:pointer-events-none [&_svg]:shrink-0 [&_svg:not([class*='size-'])]:size-5",
  variants: {
    variant: {
      default: 'bg-primary text-primary-foreground shadow-xs hover:bg-primary/90',
      destructive:
        'border border-destructive/40 bg-destructive/5 text-destructive hover:bg-destructive hover:text-white',
      outline: 'border bg-background shadow-xs hover:bg-accent hover:text-accent-foreground',
      secondary: 'bg-secondary text-secondary-foreground shadow-xs hover:bg-secondary/80',
      ghost: 'hover:bg-accent hover:text-accent-foreground',
      ghostDestructive: 'text-destructive hover:bg-destructive/20',
      ghostSuccess: 'text-base text-green-800 hover:bg-green-500/20',
      link: 'text-primary underline-offset-4 hover:underline'
    },
    size: {
      default: 'h-9 px-4 py-2',
      sm: 'h-8 gap-1.5 px-3',
      xs: 'h-6 gap-1 px-2 text-xs',
      lg: 'h-10 px-6',
      icon: 'size-9'
    }
  },
  defaultVariants: { variant: 'default', size: 'default' }
});

export type ButtonVariant = VariantProps<typeof buttonVariants>['variant'];
export type ButtonSize = VariantProps<typeof buttonVariants>['size'];
