"""The Rufus answer report rules written as plain Python.

The oracle of the report tests and the fuzz harness, and the yardstick of
benchmarks/reply_digest_writer.py: the same report, the same blocks, the same line rules as
the native `tarnix.amazon_rufus.services.reply_digest_writer`, computed with
the interpreter's own `re` and str methods.
"""

from __future__ import annotations

import re
from typing import Any


class ReplyDigestWriter:
    """将 Rufus 全量结果投影为前端风格的终端报告。"""

    def format_data(self, data: dict) -> str:
        answers = data.get("answers")
        if not isinstance(answers, list) or not answers:
            return ""
        questions = self._extract_questions(data)
        sections = []
        for index, answer in enumerate(answers, start=1):
            question = self._question_at(questions, index)
            sections.append(self._format_section(index, answer, question))
        return self._collapse_blank_lines("\n\n".join(section for section in sections if section))

    def _extract_questions(self, data: dict) -> list[str]:
        questions = self._normalize_question_list(data.get("questions"))
        if questions:
            return questions
        upload_payload = data.get("upload_payload")
        if not isinstance(upload_payload, dict):
            return []
        records = upload_payload.get("records")
        if not isinstance(records, list) or not records:
            return []
        first_record = records[0]
        if not isinstance(first_record, dict):
            return []
        return self._normalize_question_list(first_record.get("questions"))

    def _normalize_question_list(self, raw_questions: Any) -> list[str]:
        if not isinstance(raw_questions, list):
            return []
        questions = []
        for item in raw_questions:
            if isinstance(item, str):
                text = item.strip()
            elif isinstance(item, dict):
                text = str(item.get("question") or item.get("text") or "").strip()
            else:
                text = ""
            if text:
                questions.append(text)
        return questions

    def _question_at(self, questions: list[str], index: int) -> str:
        if 0 <= index - 1 < len(questions):
            return questions[index - 1]
        return f"第 {index} 题"

    def _format_section(self, index: int, answer: Any, question: str) -> str:
        answer_data = answer if isinstance(answer, dict) else {}
        lines = [f"## 第 {index} 题：{question}"]
        product_links = self._format_product_links(answer_data.get("productLinks"))
        if product_links:
            lines.extend(["", "### 相关产品", ""])
            lines.extend(product_links)
        summary_text = str(answer_data.get("summaryText") or "").strip()
        body_lines = self._format_answer_body(index, answer_data)
        if body_lines or not summary_text:
            lines.extend(["", "### 答案", ""])
            if body_lines:
                lines.extend(body_lines)
            else:
                lines.append(f"第 {index} 题未获取到答案")
        recommended = self._format_recommended_asins(answer_data.get("recommendedAsins"))
        if recommended:
            lines.extend(["", "### 推荐 ASIN", ""])
            lines.extend(recommended)
        if summary_text:
            lines.extend(["", "### 总结", "", summary_text])
        return "\n".join(lines)

    def _format_answer_body(self, index: int, answer: dict) -> list[str]:
        text = str(answer.get("text") or "").strip()
        if answer.get("isSuccess") is False and not text:
            return []
        blocks = self._build_answer_blocks(text, answer.get("blocks"))
        return self._render_blocks(blocks)

    def _build_answer_blocks(self, text: str, structured_blocks: Any) -> list[dict]:
        if isinstance(structured_blocks, list) and structured_blocks:
            blocks = self._build_structured_answer_blocks(structured_blocks)
            if blocks:
                return blocks
        if not text:
            return []
        parsed = self._build_text_fallback_blocks(text)
        structured = self._to_structured_blocks(parsed)
        blocks = self._build_structured_answer_blocks(structured)
        return blocks or [{"type": "text", "text": text.strip()}]

    def _build_structured_answer_blocks(self, structured_blocks: list) -> list[dict]:
        blocks: list[dict] = []
        list_buffer: list[str] = []
        table_rows: list[list[str]] = []

        def flush_list() -> None:
            nonlocal list_buffer
            if list_buffer:
                blocks.append({"type": "list", "items": list_buffer})
                list_buffer = []

        def flush_table() -> None:
            nonlocal table_rows
            if not table_rows:
                return
            if len(table_rows) == 1:
                blocks.append({"type": "text", "text": " | ".join(table_rows[0])})
                table_rows = []
                return
            header = table_rows[0]
            rows = [self._normalize_row_cells(row, len(header)) for row in table_rows[1:]]
            blocks.append({"type": "table", "header": header, "rows": rows})
            table_rows = []

        for block in structured_blocks:
            if not isinstance(block, dict):
                continue
            block_type = block.get("type")
            text = str(block.get("text") or "").strip()
            if not text and block_type != "table_row":
                continue
            if block_type == "heading":
                flush_list()
                flush_table()
                level = block.get("level")
                if not isinstance(level, int):
                    level = 2
                level = max(1, min(6, int(level)))
                blocks.append({"type": "heading", "text": text, "level": level})
            elif block_type == "paragraph":
                flush_list()
                flush_table()
                blocks.append({"type": "text", "text": text})
            elif block_type == "list_item":
                flush_table()
                list_buffer.append(text)
            elif block_type == "table_row":
                flush_list()
                row = self._normalize_structured_row(block)
                if row:
                    table_rows.append(row)
                elif text:
                    flush_table()
                    blocks.append({"type": "text", "text": text})
        flush_list()
        flush_table()
        return blocks

    def _normalize_structured_row(self, block: dict) -> list[str] | None:
        cells = block.get("cells")
        if isinstance(cells, list) and cells:
            return [str(cell or "").strip() for cell in cells]
        return self._parse_pipe_row(str(block.get("text") or ""))

    def _normalize_row_cells(self, row: list[str], width: int) -> list[str]:
        if len(row) == width:
            return row
        if len(row) < width:
            return row + [""] * (width - len(row))
        return row[: width - 1] + [" | ".join(row[width - 1:])]

    def _build_text_fallback_blocks(self, text: str) -> list[dict]:
        lines = self._normalize_text_lines(text)
        blocks: list[dict] = []
        paragraph_buffer: list[str] = []
        in_code_fence = False
        index = 0

        def flush_paragraph() -> None:
            nonlocal paragraph_buffer
            paragraph = "\n".join(paragraph_buffer).strip()
            paragraph_buffer = []
            if paragraph:
                blocks.append({"kind": "text", "text": paragraph})

        while index < len(lines):
            line = lines[index]
            trimmed = line.strip()
            if trimmed.startswith("```"):
                in_code_fence = not in_code_fence
                paragraph_buffer.append(line.rstrip())
                index += 1
                continue
            if in_code_fence:
                paragraph_buffer.append(line.rstrip())
                index += 1
                continue
            if not trimmed:
                flush_paragraph()
                index += 1
                continue
            heading = self._parse_markdown_heading(line)
            if heading:
                flush_paragraph()
                blocks.append(heading)
                index += 1
                continue
            result = self._parse_markdown_table(lines, index)
            if result:
                flush_paragraph()
                table, next_index = result
                blocks.append(table)
                index = next_index
                continue
            list_item = self._parse_markdown_list_item(line)
            if list_item:
                flush_paragraph()
                blocks.append(list_item)
                index += 1
                continue
            is_continuation = bool(re.match(r"^\s+", line)) and bool(blocks) and blocks[-1].get("kind") == "list_item"
            if is_continuation:
                blocks[-1]["text"] = (blocks[-1]["text"] + " " + trimmed).strip()
                index += 1
                continue
            paragraph_buffer.append(line.rstrip())
            index += 1
        flush_paragraph()
        if blocks:
            return blocks
        stripped = text.strip()
        return [{"kind": "text", "text": stripped}] if stripped else []

    def _to_structured_blocks(self, blocks: list[dict]) -> list[dict]:
        structured: list[dict] = []
        for block in blocks:
            kind = block.get("kind")
            if kind == "heading":
                structured.append({"type": "heading", "text": block.get("text", ""), "level": block.get("level", 2)})
            elif kind == "list_item":
                structured.append({"type": "list_item", "text": block.get("text", "")})
            elif kind == "table":
                header = block.get("header")
                rows = block.get("rows")
                if not isinstance(header, list):
                    header = []
                if not isinstance(rows, list):
                    rows = []
                structured.append({"type": "table_row", "text": " | ".join(header), "cells": header})
                for row in rows:
                    if isinstance(row, list):
                        structured.append({"type": "table_row", "text": " | ".join(row), "cells": row})
            else:
                structured.append({"type": "paragraph", "text": block.get("text", "")})
        return structured

    def _normalize_text_lines(self, text: str) -> list[str]:
        return str(text or "").replace("\r\n", "\n").replace("\r", "\n").split("\n")

    def _parse_markdown_heading(self, line: str) -> dict | None:
        match = re.match(r"^(#{1,6})\s+(.*)$", line.strip())
        if not match:
            return None
        text = match.group(2).strip()
        if not text:
            return None
        return {"kind": "heading", "level": len(match.group(1)), "text": text}

    def _parse_markdown_list_item(self, line: str) -> dict | None:
        trimmed = line.strip()
        unordered = re.match(r"^([-*•])\s+(.*)$", trimmed)
        if unordered:
            text = unordered.group(2).strip()
            return {"kind": "list_item", "text": text} if text else None
        ordered = re.match(r"^\d+[.)]\s+(.*)$", trimmed)
        if not ordered:
            return None
        text = ordered.group(1).strip()
        return {"kind": "list_item", "text": text} if text else None

    def _parse_markdown_table(self, lines: list[str], start_index: int) -> tuple[dict, int] | None:
        header = self._parse_pipe_row(lines[start_index] if start_index < len(lines) else "")
        if header is None:
            return None
        delimiter = self._parse_pipe_row(lines[start_index + 1] if start_index + 1 < len(lines) else "")
        if delimiter is None or not self._is_markdown_delimiter_row(delimiter):
            return None
        rows = []
        index = start_index + 2
        while index < len(lines):
            line = lines[index]
            if not line.strip():
                break
            row = self._parse_pipe_row(line)
            if row is None or self._is_markdown_delimiter_row(row):
                break
            rows.append(row)
            index += 1
        return {"kind": "table", "header": header, "rows": rows}, index

    def _parse_pipe_row(self, line: str) -> list[str] | None:
        if "|" not in line:
            return None
        cells = [part.strip() for part in line.split("|")]
        if cells and cells[0] == "":
            cells = cells[1:]
        if cells and cells[-1] == "":
            cells = cells[:-1]
        if len(cells) < 2:
            return None
        if not any(cell and cell != "-" for cell in cells):
            return None
        return cells

    def _is_markdown_delimiter_row(self, cells: list[str]) -> bool:
        if not cells:
            return False
        return all(re.match(r"^:?-{3,}:?$", cell.strip()) for cell in cells)

    def _render_blocks(self, blocks: list[dict]) -> list[str]:
        lines: list[str] = []
        for block in blocks:
            if lines:
                lines.append("")
            block_type = block.get("type")
            if block_type == "heading":
                level = block.get("level")
                if not isinstance(level, int):
                    level = 2
                level = max(1, min(6, level + 2))
                lines.append(("#" * level + " " + str(block.get("text", ""))).strip())
            elif block_type == "list":
                for item in block.get("items", []):
                    lines.append("- " + str(item))
            elif block_type == "table":
                header = [str(cell) for cell in block.get("header", [])]
                if not header:
                    continue
                lines.append("| " + " | ".join(header) + " |")
                lines.append("| " + " | ".join(["---"] * len(header)) + " |")
                for row in block.get("rows", []):
                    if not isinstance(row, list):
                        continue
                    lines.append("| " + " | ".join(str(cell) for cell in row) + " |")
            else:
                text = str(block.get("text") or "").strip()
                if text:
                    lines.append(text)
        return lines

    def _format_product_links(self, raw_links: Any) -> list[str]:
        return self._format_link_items(raw_links, include_source=False)

    def _format_recommended_asins(self, raw_items: Any) -> list[str]:
        return self._format_link_items(raw_items, include_source=True)

    def _format_link_items(self, raw_items: Any, *, include_source: bool) -> list[str]:
        if not isinstance(raw_items, list):
            return []
        lines: list[str] = []
        for item in raw_items:
            if isinstance(item, str):
                text = item.strip()
                if text:
                    lines.append(f"- {text}")
                continue
            if not isinstance(item, dict):
                continue
            asin = str(item.get("asin") or "").strip()
            title = str(item.get("title") or item.get("href") or "").strip()
            href = str(item.get("href") or "").strip()
            source = str(item.get("source") or "").strip()
            description = str(item.get("description") or "").strip()
            label = " - ".join(part for part in (asin, title) if part)
            if include_source and source:
                label = f"{label} ({source})" if label else f"({source})"
            if label:
                lines.append(f"- {label}")
            if href:
                lines.append(f"  {href}")
            if description:
                lines.append(f"  {description}")
        return lines

    def _collapse_blank_lines(self, text: str) -> str:
        collapsed: list[str] = []
        blank = False
        for line in text.splitlines():
            line = line.rstrip()
            if line.strip():
                collapsed.append(line)
                blank = False
                continue
            if not blank:
                collapsed.append("")
            blank = True
        while collapsed and not collapsed[-1]:
            collapsed.pop()
        return "\n".join(collapsed)
