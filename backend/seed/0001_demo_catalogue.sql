-- A small public catalogue for a local backend: a few decks under the Languages and Study
-- categories, with their cards. Applied once by backend/scripts/local-backend (never by tests).
-- Ids are fixed so that applying the file again changes nothing.

insert into public.decks (id, topic, difficulty, category, language, answer_language, card_count, visibility, image_style)
values
    ('demo-es-greetings', 'Spanish greetings', 'beginner', 'Languages > Spanish > Vocabulary', 'es', 'en', 6, 'public', 'flat illustration'),
    ('demo-fr-food', 'French food words', 'beginner', 'Languages > French > Vocabulary', 'fr', 'en', 5, 'public', 'flat illustration'),
    ('demo-de-verbs', 'German everyday verbs', 'intermediate', 'Languages > German > Verbs', 'de', 'en', 5, 'public', 'flat illustration'),
    ('demo-study-planets', 'Planets of the solar system', 'beginner', 'Study > Science > Astronomy', 'en', 'en', 5, 'public', 'watercolour'),
    ('demo-study-capitals', 'European capitals', 'beginner', 'Study > Geography > Capitals', 'en', 'en', 6, 'public', 'watercolour')
on conflict (id) do nothing;

insert into public.deck_cards (deck_id, card_id, card_index, question, answer, audio_text)
values
    ('demo-es-greetings', 'hola', 0, 'hola', 'hello', 'hola'),
    ('demo-es-greetings', 'adios', 1, 'adiós', 'goodbye', 'adiós'),
    ('demo-es-greetings', 'buenos-dias', 2, 'buenos días', 'good morning', 'buenos días'),
    ('demo-es-greetings', 'buenas-noches', 3, 'buenas noches', 'good night', 'buenas noches'),
    ('demo-es-greetings', 'gracias', 4, 'gracias', 'thank you', 'gracias'),
    ('demo-es-greetings', 'por-favor', 5, 'por favor', 'please', 'por favor'),
    ('demo-fr-food', 'pain', 0, 'le pain', 'bread', 'le pain'),
    ('demo-fr-food', 'fromage', 1, 'le fromage', 'cheese', 'le fromage'),
    ('demo-fr-food', 'pomme', 2, 'la pomme', 'apple', 'la pomme'),
    ('demo-fr-food', 'eau', 3, 'l''eau', 'water', 'l''eau'),
    ('demo-fr-food', 'poisson', 4, 'le poisson', 'fish', 'le poisson'),
    ('demo-de-verbs', 'gehen', 0, 'gehen', 'to go', 'gehen'),
    ('demo-de-verbs', 'essen', 1, 'essen', 'to eat', 'essen'),
    ('demo-de-verbs', 'schlafen', 2, 'schlafen', 'to sleep', 'schlafen'),
    ('demo-de-verbs', 'lesen', 3, 'lesen', 'to read', 'lesen'),
    ('demo-de-verbs', 'sprechen', 4, 'sprechen', 'to speak', 'sprechen'),
    ('demo-study-planets', 'mercury', 0, 'Which planet is closest to the Sun?', 'Mercury', null),
    ('demo-study-planets', 'largest', 1, 'Which is the largest planet?', 'Jupiter', null),
    ('demo-study-planets', 'rings', 2, 'Which planet is best known for its rings?', 'Saturn', null),
    ('demo-study-planets', 'red', 3, 'Which planet is called the red planet?', 'Mars', null),
    ('demo-study-planets', 'count', 4, 'How many planets orbit the Sun?', 'Eight', null),
    ('demo-study-capitals', 'france', 0, 'France', 'Paris', null),
    ('demo-study-capitals', 'spain', 1, 'Spain', 'Madrid', null),
    ('demo-study-capitals', 'italy', 2, 'Italy', 'Rome', null),
    ('demo-study-capitals', 'portugal', 3, 'Portugal', 'Lisbon', null),
    ('demo-study-capitals', 'austria', 4, 'Austria', 'Vienna', null),
    ('demo-study-capitals', 'poland', 5, 'Poland', 'Warsaw', null)
on conflict (deck_id, card_id) do nothing;
