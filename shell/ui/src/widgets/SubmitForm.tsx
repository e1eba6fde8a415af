// A form whose submission never reloads the page: Enter in a field or its submit button calls
// onSubmit; every other attribute goes to the form element as given.
import type { FormHTMLAttributes } from 'react';

export interface SubmitFormProps extends Omit<FormHTMLAttributes<HTMLFormElement>, 'onSubmit'> {
  onSubmit: () => void;
}

export function SubmitForm({ onSubmit, ...form }: SubmitFormProps) {
  return (
    <form
      {...form}
      onSubmit={(event) => {
        event.preventDefault();
        onSubmit();
      }}
    />
  );
}
