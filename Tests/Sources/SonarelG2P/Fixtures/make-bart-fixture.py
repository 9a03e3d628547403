#!/usr/bin/env python3
"""Writes a BART fallback fixture whose greedy decoding spells a planned phoneme string.

No layers: the decoder's last hidden state is the norm of the last token's
embedding plus its position row, and the tied output layer is the identity, so
the position row of step k (a large one-hot of the planned id) decides the
k-th output. Usage: make-bart-fixture.py OUT_DIR [PLAN] (bart/ spells "hɛlˈO"; bart-eos/ has an empty plan)
"""
import json, os, struct, sys

PHONEMES = "həlˈOwɹdæɛ"          # phoneme_chars; ids 0-3 are special
PLAN = "hɛlˈO"                    # what every word is spelled as
SPECIAL = 4
V = SPECIAL + len(PHONEMES)
D = V
POSITIONS = 12                    # encoder/decoder rows: 10 ids embed


def save_safetensors(path, tensors):
    header, blobs, offset = {}, [], 0
    for name, (shape, values) in tensors.items():
        data = struct.pack('<%df' % len(values), *values)
        header[name] = {"dtype": "F32", "shape": shape, "data_offsets": [offset, offset + len(data)]}
        blobs.append(data)
        offset += len(data)
    h = json.dumps(header).encode()
    h += b' ' * ((8 - len(h) % 8) % 8)
    with open(path, 'wb') as f:
        f.write(struct.pack('<Q', len(h)))
        f.write(h)
        for b in blobs:
            f.write(b)


def config(eos=2):
    return {
        "activation_dropout": 0.0, "activation_function": "gelu", "architectures": ["BartForConditionalGeneration"],
        "attention_dropout": 0.0, "bos_token_id": 0, "classifier_dropout": 0.0, "d_model": D,
        "decoder_attention_heads": 1, "decoder_ffn_dim": 4, "decoder_layerdrop": 0.0, "decoder_layers": 0,
        "decoder_start_token_id": 2, "dropout": 0.0, "encoder_attention_heads": 1, "encoder_ffn_dim": 4,
        "encoder_layerdrop": 0.0, "encoder_layers": 0, "eos_token_id": eos, "forced_eos_token_id": 2,
        "grapheme_chars": "____abcdefghijklmnopqrstuvwxyz'", "id2label": {"0": "LABEL_0"}, "init_std": 0.02,
        "is_encoder_decoder": True, "label2id": {"LABEL_0": 0}, "max_position_embeddings": POSITIONS - 2,
        "model_type": "bart", "num_hidden_layers": 0, "pad_token_id": 1, "phoneme_chars": "____" + PHONEMES,
        "scale_embedding": False, "torch_dtype": "float32", "transformers_version": "4.40.0", "use_cache": True,
        "vocab_size": V}


def main():
    out = sys.argv[1]
    plan = sys.argv[2] if len(sys.argv) > 2 else PLAN
    if plan == "-":
        plan = ""
    os.makedirs(out, exist_ok=True)
    ids = [SPECIAL + PHONEMES.index(c) for c in plan] + [2]
    eye = [1.0 if r == c else 0.0 for r in range(V) for c in range(D)]
    dec = [0.0] * (POSITIONS * D)
    for k, i in enumerate(ids):
        dec[(k + 2) * D + i] = 50.0
    tensors = {
        "model.shared.weight": ([V, D], eye),
        "model.encoder.embed_positions.weight": ([POSITIONS, D], [0.0] * (POSITIONS * D)),
        "model.decoder.embed_positions.weight": ([POSITIONS, D], dec),
        "model.encoder.layernorm_embedding.weight": ([D], [1.0] * D),
        "model.encoder.layernorm_embedding.bias": ([D], [0.0] * D),
        "model.decoder.layernorm_embedding.weight": ([D], [1.0] * D),
        "model.decoder.layernorm_embedding.bias": ([D], [0.0] * D),
        "final_logits_bias": ([1, V], [0.0] * V),
    }
    save_safetensors(os.path.join(out, "us_bart.safetensors"), tensors)
    with open(os.path.join(out, "us_bart_config.json"), "w", encoding="utf-8") as f:
        json.dump(config(), f, ensure_ascii=False, indent=1)


main()
